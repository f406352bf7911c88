// The official MCP conformance suite (npm @modelcontextprotocol/conformance)
// against a real `vesk start server`: every server scenario that applies to a
// server without the suite's own test tools, prompts and sample resources.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startServer } from './server.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const SUITE = join(ROOT, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
const SCENARIOS = [
  'server-initialize',
  'ping',
  'logging-set-level',
  'tools-list',
  'resources-list',
  'resources-subscribe',
  'resources-unsubscribe',
  'server-sse-multiple-streams',
  'dns-rebinding-protection',
];

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

for (const scenario of SCENARIOS) {
  test(scenario, async () => {
    let out;
    try {
      out = await promisify(execFile)(
        process.execPath, [SUITE, 'server', '--url', server.url, '--scenario', scenario],
        { cwd: server.workdir, timeout: 120000 });
    } catch (e) {
      assert.fail(`${scenario} failed (exit ${e.code}):\n${e.stdout}\n${e.stderr}\nserver:\n${server.log()}`);
    }
    const plain = out.stdout.replace(/\x1b\[[0-9;]*m/g, '');
    assert.match(plain, /Passed: (\d+)\/\1, 0 failed/, plain);
  });
}
