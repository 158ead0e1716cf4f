// Outside services under their real names, for the browser suites that run inside network and
// mount namespaces of their own (tests/support/own-network --test-net, which sets
// VELKIN_LINK_NETNS=1 and puts the public test address on loopback). The names are mapped to that
// address by a hosts file bind-mounted over /etc/hosts, and one self-signed certificate names
// them all; the engine trusts it through SSL_CERT_FILE.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const inside = process.env.VELKIN_LINK_NETNS === '1';
export const siteAddress = '203.0.113.10';
// the skip option of every test in such a suite
export const outsideOnly = !inside && 'runs under tests/support/own-network --test-net';

// Makes a folder, a certificate and key for `names` (cert and key in it) and the hosts mapping.
// With a handler, also serves HTTPS on the test address's port 443 with it. close() undoes all.
export async function outsideSites({ prefix, names, cn = 'velkin-test-sites', handler = null }) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const cert = join(dir, 'sites.pem');
  const key = join(dir, 'sites.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', `/CN=${cn}`, '-addext', `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}`,
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  writeFileSync(join(dir, 'hosts'), `127.0.0.1 localhost\n${names.map((n) => `${siteAddress} ${n}`).join('\n')}\n`);
  execFileSync('mount', ['--bind', join(dir, 'hosts'), '/etc/hosts']);
  let server = null;
  if (handler) {
    server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, handler);
    await new Promise((resolve) => server.listen(443, siteAddress, resolve));
  }
  return {
    dir,
    cert,
    key,
    async close() {
      await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
      try { execFileSync('umount', ['/etc/hosts']); } catch { /* already gone with the namespace */ }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
