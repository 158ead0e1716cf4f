// The AI assistant page of Settings against the real engine, in a network namespace of its own
// (tests/support/own-network) so that stand-in AI services can listen on the usual local ports:
// an Ollama-shaped one on 127.0.0.1:11434 and an OpenAI-shaped one on :1234. Detecting local
// models with nothing there and with both, testing each preset's connection, and the engine's
// refusals as the page shows them.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { aiService } from './lib/ai-service.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });
const web = browserSuite();
const ollama = aiService({ port: 11434, kind: 'ollama', models: ['qwen3:4b', 'llama3.1:8b'] });
const lmstudio = aiService({ port: 1234, kind: 'openai', models: ['local-model'] });

async function aiPage() {
  const opened = await web.open('/', { waitUntil: 'load' });
  await waitSettled(opened.page);
  await data(opened.page, (d) => d.openSettings('ai'));
  const page = opened.page.locator('[data-dialog="settings"] [data-settings-page="ai"]');
  await page.waitFor();
  return { ...opened, ai: page };
}
const card = (ai, id) => ai.locator(`[data-llm-provider][data-id="${id}"]`);

async function testResult(ai, id) {
  const result = card(ai, id).locator('[data-llm-test-result]');
  await card(ai, id).getByRole('button', { name: 'Test the connection' }).click();
  await card(ai, id).locator('[data-llm-test-result]:not(.text-zinc-500)').waitFor();
  return { text: await result.textContent(), ok: (await result.getAttribute('class')).includes('text-emerald-600') };
}

test('Detect local models: none on the usual ports, then the models of both servers as chips, one of which picks the local model', async () => {
  const { page, ai, context, problems } = await aiPage();
  await ai.getByRole('button', { name: 'Detect local models' }).click();
  await page.locator('[data-toast]', { hasText: 'No local LLM found on the usual ports (Ollama 11434, LM Studio 1234)' }).waitFor();
  assert.equal(await ai.locator('[data-llm-chip]').count(), 0);

  await ollama.start();
  await lmstudio.start();
  await ai.getByRole('button', { name: 'Detect local models' }).click();
  await ai.locator('[data-llm-chip]').nth(2).waitFor();
  assert.deepEqual((await ai.locator('[data-llm-chip]').allTextContents()).sort(),
    ['llama3.1:8b · ollama', 'local-model · openai', 'qwen3:4b · ollama']);
  await ai.locator('[data-llm-chip]', { hasText: 'local-model · openai' }).click();
  assert.deepEqual(await data(page, (d) => [d.draft.llm.active, d.draft.llm.endpoint, d.draft.llm.model]),
    ['', 'http://127.0.0.1:1234', 'local-model']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('Test the connection of each kind of entry: the texts the page shows for what the engine answers', async () => {
  await ollama.start().catch(() => {});
  await lmstudio.start().catch(() => {});
  const { ai, context, problems } = await aiPage();
  for (const preset of ['ollama', 'lmstudio', 'openai', 'azure']) await ai.locator('[data-llm-add]').selectOption(preset);
  assert.equal(await card(ai, 'ollama').locator('[data-llm-consent]').count(), 0);
  assert.equal(await card(ai, 'lmstudio').locator('[data-llm-consent]').count(), 0);
  assert.equal(await card(ai, 'openai').locator('[data-llm-consent]').count(), 1);

  const before = [ollama.requests.length, lmstudio.requests.length];
  assert.deepEqual(await testResult(ai, 'ollama'), { text: 'Connected. 2 models available (the Model box suggests them).', ok: true });
  assert.deepEqual(await card(ai, 'ollama').locator('datalist option').evaluateAll((o) => o.map((x) => x.value)), ['llama3.1:8b', 'qwen3:4b']);
  assert.equal(await card(ai, 'ollama').locator('input[list]').inputValue(), '', 'no model is chosen among two');
  assert.deepEqual(await testResult(ai, 'lmstudio'), { text: 'Connected.', ok: true });
  assert.equal(await card(ai, 'lmstudio').locator('input[list]').inputValue(), 'local-model', 'the only model is filled in');
  const asked = [...ollama.requests.slice(before[0]), ...lmstudio.requests.slice(before[1])];
  assert.deepEqual(asked.map((r) => [r.method, r.path, r.headers.authorization]),
    [['GET', '/api/tags', undefined], ['GET', '/v1/models', undefined]], 'one list request each, with no key');

  // an online service: a key first, https always, and Azure's deployment name
  assert.deepEqual(await testResult(ai, 'openai'), { text: 'this service needs an API key', ok: false });
  await card(ai, 'openai').locator('label', { hasText: 'Address' }).locator('input').fill('http://llm.example.net');
  assert.deepEqual(await testResult(ai, 'openai'),
    { text: 'a service on another computer must use https (and a shared server only uses AI on its own computer)', ok: false });
  await card(ai, 'azure').locator('[data-llm-key]').fill('typed-key');
  assert.deepEqual(await testResult(ai, 'azure'), { text: 'enter the deployment name as the model', ok: false });
  await card(ai, 'lmstudio').scrollIntoViewIfNeeded();
  await ai.page().screenshot({ path: join(shots, 'settings-ai-tested.png') });
  assert.deepEqual(problems, []);
  await context.close();
});
