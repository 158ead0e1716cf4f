// AI services on another computer, through the real engine, in network and mount namespaces of
// its own (tests/support/own-network): the services' real names are mapped in the private
// /etc/hosts to a TLS stand-in on 127.0.0.1:443 whose certificate comes from a test CA the
// engine trusts through SSL_CERT_FILE. Each kind's key header reaches the service; https is
// required; a redirect to another origin gets no key while one on the same origin keeps it;
// chat text goes out only once the user allowed the service, and then without the messages of
// encrypted chats unless that was allowed too. The chats come from a real XMPP server, with an
// OMEMO peer for the encrypted messages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { omemoPeer } from './lib/omemo-peer.mjs';
import { prosodyServer } from './lib/prosody.mjs';
import { engineSuite } from './lib/suite.mjs';

const NAMES = ['api.openai.com', 'api.anthropic.com', 'generativelanguage.googleapis.com', 'velkin-test.openai.azure.com', 'other.example.net'];
const certs = mkdtempSync(join(tmpdir(), 'velkin-ai-tls-'));
const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw', carol: 'carol-pw' });
const ids = {};
let peer = null;

// A CA of the test's own and one certificate for every service name.
function makeCertificates() {
  const run = (...args) => execFileSync('openssl', args, { cwd: certs, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Velkin test AI CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'service.key', '-out', 'service.csr', '-subj', `/CN=${NAMES[0]}`);
  writeFileSync(join(certs, 'names.ext'), `subjectAltName=${NAMES.map((n) => `DNS:${n}`).join(',')}\n`);
  run('x509', '-req', '-in', 'service.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'service.pem',
    '-days', '2', '-extfile', 'names.ext');
}

// The services: what each request asked, and the answers of each kind's documented shape.
const requests = [];
const json = (res, status, value, headers = {}) => {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
};
const completion = (text) => ({ choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] });
function answer(r, res) {
  const at = `${r.method} ${r.path}`;
  if (at === 'GET /v1/models') return json(res, 200, { data: [{ id: 'gpt-test' }] });
  if (at === 'GET /v1/models?limit=100') return json(res, 200, { data: [{ id: 'claude-test' }] });
  if (at === 'GET /v1beta/models?pageSize=100') {
    return json(res, 200, { models: [{ name: 'models/gemini-test', supportedGenerationMethods: ['generateContent'] }] });
  }
  if (at === 'POST /openai/deployments/dep-1/chat/completions?api-version=2024-10-21') return json(res, 200, completion('OK'));
  if (at === 'GET /hop/v1/models') return json(res, 302, {}, { Location: 'https://other.example.net/v1/models' });
  if (at === 'GET /same/v1/models') return json(res, 302, {}, { Location: 'https://api.openai.com/v1/models' });
  if (at === 'POST /v1/chat/completions') return json(res, 200, completion('Summary from the stand-in.'));
  return json(res, 404, { error: { message: 'no such route' } });
}
let service = null;
function startService() {
  service = createServer({ key: readFileSync(join(certs, 'service.key')), cert: readFileSync(join(certs, 'service.pem')) }, (req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const r = { method: req.method, host: req.headers.host, path: req.url, headers: req.headers, body };
      requests.push(r);
      answer(r, res);
    });
  });
  return new Promise((resolve) => service.listen(443, '127.0.0.1', resolve));
}
after(async () => {
  await peer?.stop();
  service?.closeAllConnections?.();
  service?.close();
  rmSync(certs, { recursive: true, force: true });
});

async function call(method, path, body) {
  const res = await fetch(web.engine.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  return { status: res.status, answer: await res.json().catch(() => null) };
}

const web = engineSuite({
  env: { SSL_CERT_FILE: join(certs, 'ca.pem') },
  async beforeStart() {
    makeCertificates();
    appendFileSync('/etc/hosts', NAMES.map((n) => `127.0.0.1 ${n}\n`).join(''));
    await startService();
    prosody.start();
  },
  async ready() {
    const saved = await call('POST', '/api/accounts', { ...prosody.account('alice'), omemo: true });
    assert.equal(saved.status, 200, JSON.stringify(saved.answer));
    ids.alice = saved.answer.id;
    peer = omemoPeer(prosody.facts);
    await peer.call({ cmd: 'device', name: 'bob1', jid: 'bob@localhost', password: 'bob-pw' });
    await peer.call({ cmd: 'device', name: 'carol1', jid: 'carol@localhost', password: 'carol-pw' });
  },
});

const since = () => requests.length;
const newRequests = (from) => requests.slice(from);

test('llm/test reaches each kind\'s service by its name over https with that kind\'s key header, and never over http', async () => {
  const provider = (kind, endpoint, extra = {}) => ({ id: 'new', label: 'New', kind, endpoint, model: '', key: 'sk-typed-7', ...extra });
  const rows = [
    { p: provider('openai', 'https://api.openai.com'), models: ['gpt-test'], path: 'GET /v1/models', host: 'api.openai.com', header: ['authorization', 'Bearer sk-typed-7'] },
    { p: provider('anthropic', 'https://api.anthropic.com'), models: ['claude-test'], path: 'GET /v1/models?limit=100', host: 'api.anthropic.com', header: ['x-api-key', 'sk-typed-7'] },
    { p: provider('gemini', 'https://generativelanguage.googleapis.com'), models: ['gemini-test'], path: 'GET /v1beta/models?pageSize=100', host: 'generativelanguage.googleapis.com', header: ['x-goog-api-key', 'sk-typed-7'] },
    { p: provider('azure', 'https://velkin-test.openai.azure.com', { model: 'dep-1' }), models: ['dep-1'], path: 'POST /openai/deployments/dep-1/chat/completions?api-version=2024-10-21', host: 'velkin-test.openai.azure.com', header: ['api-key', 'sk-typed-7'] },
  ];
  for (const row of rows) {
    const from = since();
    const got = await call('POST', '/api/llm/test', row.p);
    assert.deepEqual(got, { status: 200, answer: { models: row.models } }, row.p.kind);
    const seen = newRequests(from);
    assert.deepEqual(seen.map((r) => [`${r.method} ${r.path}`, r.host, r.headers[row.header[0]]]), [[row.path, row.host, row.header[1]]], row.p.kind);
    if (row.header[0] !== 'authorization') assert.equal(seen[0].headers.authorization, undefined, row.p.kind);
  }
  const from = since();
  const plain = await call('POST', '/api/llm/test', provider('openai', 'http://api.openai.com'));
  assert.deepEqual(plain, { status: 400, answer: { error: 'a service on another computer must use https (and a shared server only uses AI on its own computer)' } });
  assert.equal(newRequests(from).length, 0);
});

test('a redirect keeps the key on the same origin and fails, sending nothing, to another one', async () => {
  let from = since();
  const same = await call('POST', '/api/llm/test', { id: 'new', kind: 'openai', endpoint: 'https://api.openai.com/same', key: 'sk-typed-8' });
  assert.deepEqual(same, { status: 200, answer: { models: ['gpt-test'] } });
  assert.deepEqual(newRequests(from).map((r) => [r.path, r.headers.authorization]), [['/same/v1/models', 'Bearer sk-typed-8'], ['/v1/models', 'Bearer sk-typed-8']]);

  from = since();
  const away = await call('POST', '/api/llm/test', { id: 'new', kind: 'openai', endpoint: 'https://api.openai.com/hop', key: 'sk-typed-8' });
  assert.deepEqual(away, { status: 400, answer: { error: 'the AI service redirected to another address; set that address in Settings → AI assistant' } });
  assert.deepEqual(newRequests(from).map((r) => r.host), ['api.openai.com'], 'nothing reached the other address');
});

// The engine's OMEMO device once it is in Alice's published list.
async function engineDevice() {
  for (let i = 0; i < 200; i++) {
    const info = (await call('GET', `/api/omemo?account=${ids.alice}`)).answer;
    if (info && info.deviceId) {
      const list = await peer.call({ cmd: 'devices', device: 'bob1', jid: 'alice@localhost' }).catch(() => null);
      if (list?.ids.includes(info.deviceId)) return;
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error('the engine never published its device');
}

async function messagesFrom(jid, n) {
  for (let tries = 0; ; tries++) {
    const msgs = (await call('POST', '/api/conv/messages', { account: ids.alice, jid })).answer?.msgs || [];
    const theirs = msgs.filter((m) => !m.out && !m.system);
    if (theirs.length >= n) return theirs;
    assert.ok(tries < 150, `${jid}: ${theirs.length} of ${n} messages`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('chat text goes to an online service only once allowed, and encrypted messages only when that is allowed too', { timeout: 180000 }, async () => {
  await engineDevice();
  await peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'plain hello from bob', encrypted: false });
  await peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'sealed secret from bob' });
  const bobs = await messagesFrom('bob@localhost', 2);
  assert.deepEqual(bobs.map((m) => [m.body, !!m.enc]), [['plain hello from bob', false], ['sealed secret from bob', true]]);
  // Carol's peer fetches the bundle only now: sent side by side, both peers could pick the
  // same one-time prekey, and the second key exchange with it is refused by design.
  await peer.call({ cmd: 'send', device: 'carol1', to: 'alice@localhost', body: 'sealed only from carol' });
  assert.deepEqual((await messagesFrom('carol@localhost', 1)).map((m) => [m.body, !!m.enc]), [['sealed only from carol', true]]);

  const cloud = (flags) => ({ llm: { active: 'cloud', providers: [{ id: 'cloud', label: 'Cloud', kind: 'openai', endpoint: 'https://api.openai.com', model: 'gpt-test', key: 'sk-cloud-1', ...flags }] } });
  const ask = (jid) => call('POST', '/api/llm/ask', { account: ids.alice, jid, minutes: 60, question: '' });
  const chats = (from) => newRequests(from).filter((r) => r.path === '/v1/chat/completions');

  assert.equal((await call('PUT', '/api/settings', cloud({ allowRemote: false, allowEncrypted: false }))).status, 200);
  let from = since();
  assert.deepEqual(await ask('bob@localhost'), { status: 400, answer: { error: "Cloud hasn't been allowed to receive your chat text (Settings → AI assistant)" } });
  assert.equal(newRequests(from).length, 0);

  assert.equal((await call('PUT', '/api/settings', cloud({ allowRemote: true, allowEncrypted: false }))).status, 200);
  from = since();
  assert.deepEqual(await ask('bob@localhost'), { status: 200, answer: { count: 1, text: 'Summary from the stand-in.' } });
  const sent = chats(from);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].host, 'api.openai.com');
  assert.equal(sent[0].headers.authorization, 'Bearer sk-cloud-1');
  assert.ok(sent[0].body.includes('plain hello from bob'));
  assert.ok(!sent[0].body.includes('sealed secret'), 'the encrypted message stays out');
  from = since();
  assert.deepEqual(await ask('carol@localhost'), {
    status: 400,
    answer: { error: "this chat is end-to-end encrypted, and the AI service you chose isn't allowed to read encrypted chats (Settings → AI assistant)" },
  });
  assert.equal(newRequests(from).length, 0);

  assert.equal((await call('PUT', '/api/settings', cloud({ allowRemote: true, allowEncrypted: true }))).status, 200);
  from = since();
  assert.deepEqual(await ask('carol@localhost'), { status: 200, answer: { count: 1, text: 'Summary from the stand-in.' } });
  assert.ok(chats(from)[0].body.includes('sealed only from carol'));

  // the key stays out of every answer and of the settings export
  const exported = await fetch(web.engine.base + '/api/export/settings').then((r) => r.text());
  assert.ok(!exported.includes('sk-cloud-1'));
  const saved = await call('PUT', '/api/settings', cloud({ allowRemote: true, allowEncrypted: true }));
  assert.ok(!JSON.stringify(saved.answer).includes('sk-cloud-1'));
});
