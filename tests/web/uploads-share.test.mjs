// Chat attachments' sharing check against the real picture-sharing listener of
// `velkin-server -demo` (on a loopback port of its own): the user points the link address at the
// listener, at a closed port, at some other web server and at a program that never answers, and
// takes the listener's port away while sharing is off; the dialog says what the engine's own
// probe found each time, and the links it shows are served by the listener.
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { test } from 'node:test';

import { freePort, plainFetch } from './lib/engine.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const sharePort = await freePort();
const web = browserSuite({ args: ['-demo', '-share-addr', `127.0.0.1:${sharePort}`], env: { DEMO_NODIGEST: '1' } });

const listening = (server, port) => new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(port, '127.0.0.1', () => resolve(server.address().port));
});
const closing = (server) => new Promise((resolve) => server.close(resolve));

test('the sharing check names what answers at the link address', { timeout: 120000 }, async () => {
  const { page, context, problems } = await web.open('/');
  await waitSettled(page);
  page.on('dialog', (d) => d.accept());
  const dlg = page.locator('[data-dialog="uploads"]');
  const testText = () => dlg.locator('[data-share-test] p').first().textContent();
  const waitText = (text) => page.waitForFunction(
    (t) => document.querySelector('[data-dialog="uploads"] [data-share-test] p')?.textContent === t, text, { timeout: 15000 });
  await data(page, (d) => d.openUploads());
  await dlg.locator('[data-upload-item]').waitFor();
  if (!(await dlg.locator('[data-share-switch]').isChecked())) await dlg.locator('[data-share-switch]').check();
  await dlg.getByText('Use a different address in links').click();

  // Someone else's web server, a program that takes connections and never answers, a closed port.
  const other = createHttpServer((req, res) => res.end('hello from another program\n'));
  const otherPort = await listening(other, 0);
  const held = new Set();
  const silent = createTcpServer((socket) => held.add(socket));
  const silentPort = await listening(silent, 0);
  const closedPort = await freePort();
  let squatter = null;
  try {
    const setBase = async (base) => {
      const box = dlg.locator('[data-share-public]');
      await box.fill(base);
      await box.press('Enter');
      await page.waitForFunction((b) => window.Alpine.$data(document.body).uploads.share?.base === b, base);
    };
    const listener = `http://127.0.0.1:${sharePort}`;
    const rows = [
      [listener, '', 'Reachable from your network at ' + listener],
      [`http://127.0.0.1:${closedPort}`, 'refused', `Nothing is answering at http://127.0.0.1:${closedPort}. Try switching sharing off and on.`],
      [`http://127.0.0.1:${otherPort}`, 'other', `Something other than this app answered at http://127.0.0.1:${otherPort}. Another program may be using the port; change it with -share-addr.`],
      [`http://127.0.0.1:${silentPort}`, 'silent', `Other computers probably can't open your links yet. This computer connects to http://127.0.0.1:${silentPort} but gets no answer.`],
    ];
    for (const [base, problem, text] of rows) {
      await setBase(base);
      await waitText(text);
      assert.equal(await dlg.locator('[data-share-test]').getAttribute('data-problem'), problem, base);
    }
    // the firewall hint names the engine's own program
    assert.equal(await dlg.locator('[data-share-exe]').textContent(), realpathSync(process.env.VELKIN_SERVER));

    // With the link address at the listener, the links the dialog copies are served by it.
    await setBase(listener);
    await waitText(rows[0][2]);
    assert.equal(await dlg.locator('[data-share-note]').textContent(),
      `Others on your network can open links at ${listener}. Only people who receive a link can see that image; nothing else on this computer is shared.`);
    const links = await data(page, (d) => d.uploads.list[0].links);
    assert.ok(links.medium.startsWith(listener + '/f/'), links.medium);
    const medium = await plainFetch(links.medium);
    assert.equal(medium.status, 200);
    assert.match(medium.headers.get('content-type'), /^image\//);
    await medium.arrayBuffer();

    // Sharing off frees the port; another program takes it; sharing on can't listen there.
    await dlg.locator('[data-share-switch]').uncheck();
    await page.waitForFunction(() => window.Alpine.$data(document.body).uploads.share?.enabled === false);
    squatter = createHttpServer((req, res) => res.end('mine now\n'));
    await listening(squatter, sharePort);
    await dlg.locator('[data-share-switch]').check();
    await page.waitForFunction(() => window.Alpine.$data(document.body).shareTest.problem === 'port', null, { timeout: 15000 });
    const detail = await data(page, (d) => d.shareTest.detail);
    assert.match(detail, /address already in use/i);
    assert.equal(await testText(), `Sharing couldn't start: ${detail} Another program may be using the port; change it with -share-addr.`);
    assert.equal(await dlg.locator('[data-share-note]').textContent(),
      `Couldn’t start sharing: ${detail} (another program may be using the port; change it with -share-addr).`);

    // Once the port is free again, switching sharing off and on brings the listener back. The
    // address is typed and the switch clicked straight away: the field saves as it loses focus,
    // at the same moment as the switch, and both changes stay.
    await closing(squatter);
    squatter = null;
    await dlg.locator('[data-share-public]').fill(`http://127.0.0.1:${closedPort}`);
    await dlg.locator('[data-share-switch]').uncheck();
    await page.waitForFunction((b) => {
      const share = window.Alpine.$data(document.body).uploads.share;
      return share?.enabled === false && share.base === b;
    }, `http://127.0.0.1:${closedPort}`);
    await dlg.locator('[data-share-public]').fill(listener);
    await dlg.locator('[data-share-switch]').check();
    await waitText(rows[0][2]);
    assert.deepEqual(await data(page, (d) => [d.settings.uploads.share, d.settings.uploads.publicUrl]), [true, listener]);
    assert.equal((await (await plainFetch(links.medium)).arrayBuffer()).byteLength > 0, true);

    assert.deepEqual(problems, []);
  } finally {
    for (const socket of held) socket.destroy();
    await Promise.all([closing(other), closing(silent), squatter && closing(squatter)]);
    await context.close();
  }
});
