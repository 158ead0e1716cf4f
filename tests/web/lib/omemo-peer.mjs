// A JSON-lines peer of tests/support for a test file, run by Debian's /usr/bin/python3: the
// OMEMO peer omemo_peer.py (python3-omemo with python3-twomemo and python3-oldmemo) by default,
// or another script with the same line protocol, such as the OpenPGP peer openpgp_peer.py
// (`omemoPeer(facts, openPgpPeerScript)`). JSON commands in, answers and events out (see
// tests/support/omemo_peer.h and openpgp_peer.h for every command and event). `stop()` ends
// it; a file that starts it in a hook stops it in a top-level `after` (one registered inside a
// hook would run as soon as that hook ends).
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const omemoPeerScript = process.env.VELKIN_OMEMO_PEER || join(repo, 'tests', 'support', 'omemo_peer.py');
export const openPgpPeerScript = process.env.VELKIN_OPENPGP_PEER || join(repo, 'tests', 'support', 'openpgp_peer.py');

// facts: the Prosody fixture's XMPP_* facts (see prosody.mjs); script: the peer to run.
export function omemoPeer(facts, script = omemoPeerScript) {
  const child = spawn('/usr/bin/python3', [script, facts.XMPP_HOST, facts.XMPP_C2S_PORT, facts.XMPP_CA],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const waiting = new Map();
  const events = [];
  const watchers = new Set();
  let seq = 0;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const data = JSON.parse(line);
    if (data.event) {
      events.push(data);
      for (const w of watchers) w();
      return;
    }
    const pending = waiting.get(data.seq);
    if (pending) {
      waiting.delete(data.seq);
      pending(data);
    }
  });
  const peer = {
    events,
    // One command; its answer, or a thrown error with the peer's text and its stderr.
    async call(command, timeout = 30000) {
      const id = ++seq;
      const answer = await new Promise((resolveAnswer, reject) => {
        const timer = setTimeout(() => reject(new Error(`peer: no answer to ${command.cmd}\n${stderr}`)), timeout);
        waiting.set(id, (data) => { clearTimeout(timer); resolveAnswer(data); });
        child.stdin.write(`${JSON.stringify({ ...command, seq: id })}\n`);
      });
      if (!answer.ok) throw new Error(`peer: ${command.cmd}: ${answer.error}\n${stderr}`);
      return answer;
    },
    // The first event (of all so far and to come) that matches.
    waitFor(match, timeout = 20000) {
      return new Promise((resolveEvent, reject) => {
        const check = () => {
          const found = events.find(match);
          if (!found) return;
          watchers.delete(check);
          clearTimeout(timer);
          resolveEvent(found);
        };
        const timer = setTimeout(() => {
          watchers.delete(check);
          reject(new Error(`peer: no such event; seen:\n${events.map((e) => JSON.stringify(e).slice(0, 300)).join('\n')}`));
        }, timeout);
        watchers.add(check);
        check();
      });
    },
    get stderr() { return stderr; },
    async stop() {
      try { await peer.call({ cmd: 'quit' }, 5000); } catch { /* already gone */ }
      child.kill('SIGKILL');
    },
  };
  return peer;
}
