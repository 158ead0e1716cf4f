// The set-up the encrypted-chat page suites share: a throwaway Prosody with alice and bob,
// Alice's account in the real engine with one kind of encryption switched on, and Bob's
// devices on an independent peer (tests/support's OMEMO or OpenPGP peer). Fields are filled
// once the suite's hooks have run: read them inside tests.
import { after } from 'node:test';

import { waitReady } from './browser.mjs';
import { omemoPeer } from './omemo-peer.mjs';
import { prosodyServer } from './prosody.mjs';
import { browserSuite } from './suite.mjs';

// `account` adds to Alice's account (`{ omemo: true }`); `devices` lists Bob's devices as the
// peer's `device` command takes them (`{ name, backends }`); `script` picks the peer.
export function encryptedChatSuite({ account, devices, script = undefined }) {
  const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
  const chat = {
    ids: {},
    // What the peer answered for each of Bob's devices, by name.
    devices: {},
    peer: null,
    web: null,

    async call(method, path, body) {
      const res = await fetch(chat.web.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
      const data = await res.json().catch(() => ({}));
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
      return data;
    },

    // Asks `look` until it answers something: for what the engine publishes, which the peer
    // can't read at first (Prosody answers "forbidden" for a list never made, so a failed
    // look counts as not yet).
    async untilPublished(what, look) {
      for (let i = 0; i < 100; i++) {
        const found = await look().catch(() => null);
        if (found) return found;
        await new Promise((r) => setTimeout(r, 150));
      }
      throw new Error(`the engine never published its ${what}`);
    },

    // Kills the engine and starts it again on its data folder. Without a keychain it forgot
    // Alice's password, which is given again as the account editor would.
    async restart() {
      await chat.web.engine.kill();
      await chat.web.engine.start();
      await chat.call('POST', '/api/accounts', { ...prosody.account('alice'), ...account, id: chat.ids.alice });
    },

    // Bob as Alice's contact and his chat open in a fresh page, once her account is online.
    async openBobsChat() {
      await chat.call('POST', '/api/contacts/add', { account: chat.ids.alice, jid: 'bob@localhost', name: 'Bob' });
      const opened = await chat.web.open('/');
      const { page } = opened;
      await waitReady(page);
      await page.waitForFunction((id) => window.Alpine.$data(document.body).rt[id]?.state === 'online', chat.ids.alice, { timeout: 30000 });
      await page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [chat.ids.alice, 'bob@localhost']);
      return opened;
    },
  };

  after(async () => { await chat.peer?.stop(); });

  chat.web = browserSuite({
    beforeStart() {
      prosody.start();
    },
    async ready() {
      chat.ids.alice = (await chat.call('POST', '/api/accounts', { ...prosody.account('alice'), ...account })).id;
      chat.peer = omemoPeer(prosody.facts, script);
      for (const { name, ...rest } of devices) {
        chat.devices[name] = await chat.peer.call({ cmd: 'device', name, jid: 'bob@localhost', password: 'bob-pw', ...rest });
        chat.ids[name] = chat.devices[name].id;
      }
    },
  });
  return chat;
}
