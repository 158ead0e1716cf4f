// The page's build: the section files of web/js/core merge into one object, where a member
// defined in two files would silently replace the other. The build refuses such a tree and
// names the member and both files; the tree as it is builds.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const work = mkdtempSync(join(tmpdir(), 'velkin-page-build-'));
after(() => rmSync(work, { recursive: true, force: true }));

function build(web) {
  const out = join(work, 'out-' + Math.random().toString(36).slice(2));
  return spawnSync(process.execPath, [join(repo, 'webbuild', 'assemble.mjs'), '--web', web, '--out', out, '--stamp', out + '.stamp'],
    { encoding: 'utf8', timeout: 120000 });
}

test('a member defined by two section files stops the build, naming it and both files', { timeout: 240000 }, async () => {
  const web = join(work, 'web');
  cpSync(join(repo, 'web'), web, { recursive: true });
  const fine = build(web);
  assert.equal(fine.status, 0, fine.stderr);

  // a later file that defines an earlier file's method again, as a getter and as a value
  appendFileSync(join(web, 'js', 'core', '97-holidays.js'),
    '\nVelkinCoreParts.push(() => ({ openStatus() {}, get anyOnline() { return false; } }));\n');
  const twice = build(web);
  assert.notEqual(twice.status, 0);
  assert.match(twice.stderr, /two section files of web\/js\/core\/ define the same member: openStatus \(47-status\.js and 97-holidays\.js\), anyOnline \(60-view\.js and 97-holidays\.js\)/);
});
