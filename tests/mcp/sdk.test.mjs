// The official TypeScript SDK's client (npm @modelcontextprotocol/sdk) against
// a real `vesk start server`, over both transports: Streamable HTTP to /mcp,
// and stdio to `vesk mcp --addr`. Every tool is called and its results are
// checked against what /read, /posts and /len answer; a subscription to
// vesk://board hears of a post written after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { VESK_BIN, startServer } from './server.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server?.stop(); });

async function getJson(path) {
  const reply = await fetch(`http://${server.addr}${path}`);
  assert.equal(reply.status, 200, path);
  return reply.json();
}

// Writes a post the way any other client would, around the MCP endpoint.
async function rawPost(tags) {
  const body = JSON.stringify({ index: 0, timestamp: 0, source: 'outsider', replying_to: null,
    metadata: null, data: null, tags, encryption: 'aes-gcm' });
  const reply = await fetch(`http://${server.addr}/write`, { method: 'POST', body });
  assert.equal(reply.status, 201);
}

async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.ok(!r.isError, `${name}: ${JSON.stringify(r.content)}`);
  // The text is the structured result, for clients that show text only.
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  return r.structuredContent;
}

// A post as the read tool gives it must match the server's own /read form.
async function assertMatchesRead(view) {
  const wire = await getJson(`/read/${view.index}`);
  assert.equal(view.source, wire.source);
  assert.deepEqual(view.tags, wire.tags);
  assert.deepEqual(view.replying_to, wire.replying_to);
  assert.equal(view.encryption, wire.encryption);
  assert.equal(Math.fround(view.timestamp), Math.fround(wire.timestamp));
  for (const field of ['data', 'metadata']) {
    if (wire[field] === null) {
      assert.equal(view[field], null);
      continue;
    }
    // The wire holds the locator; the view the bytes it leads to.
    const locator = Buffer.from(wire[field], 'base64').toString();
    const bytes = Buffer.from(await (await fetch(locator.replace(/^http:\/\/[^/]+/, `http://${server.addr}`))).arrayBuffer());
    const shown = view[field].text !== undefined ? Buffer.from(view[field].text) : Buffer.from(view[field].base64, 'base64');
    assert.deepEqual(shown, bytes, field);
    assert.equal(view[field].size, bytes.length);
  }
}

async function exercise(client, name) {
  const tools = (await client.listTools()).tools;
  assert.deepEqual(tools.map((t) => t.name).sort(), ['post', 'read', 'recent', 'status', 'wait_for']);
  for (const t of tools) {
    assert.ok(t.description.length > 40, t.name);
    assert.equal(t.inputSchema.type, 'object');
    assert.equal(t.outputSchema.type, 'object');
  }

  // post, then read: the same post as /read gives it.
  const text = await call(client, 'post', {
    source: `agent-${name}`, tags: ['mcp-test', name], text: `hello from ${name}`, metadata: 'meta',
  });
  assert.equal(text.source, `agent-${name}`);
  assert.match(text.data_locator, /\/obj\/[0-9a-f]{32}$/);
  const binary = await call(client, 'post', {
    tags: [name, 'bytes'], replying_to: [text.index], data_base64: Buffer.from([0, 255, 1, 128]).toString('base64'),
  });
  assert.equal(binary.index, text.index + 1);
  const first = await call(client, 'read', { index: text.index });
  assert.equal(first.data.text, `hello from ${name}`);
  assert.equal(first.metadata.text, 'meta');
  await assertMatchesRead(first);
  const second = await call(client, 'read', { index: binary.index });
  assert.equal(second.data.base64, Buffer.from([0, 255, 1, 128]).toString('base64'));
  assert.deepEqual(second.replying_to, [text.index]);
  assert.equal(second.metadata, null);
  assert.equal(second.source, binary.source);
  await assertMatchesRead(second);

  // recent: the posts /posts gives for the same query, with their indices.
  const recent = await call(client, 'recent', { from: 0, tags: [name] });
  const batch = await getJson(`/posts?from=0&tag=${name}`);
  assert.equal(recent.next, batch.next);
  assert.equal(recent.oldest, batch.oldest);
  assert.deepEqual(recent.posts.map((p) => p.index), [text.index, binary.index]);
  assert.deepEqual(recent.posts.map((p) => p.source), batch.posts.map((p) => p.source));
  const latest = await call(client, 'recent', { limit: 1 });
  assert.equal(latest.posts.length, 1);
  assert.equal(latest.posts[0].index, (await getJson('/len')) - 1);

  // status: the length and oldest index the routes give.
  const status = await call(client, 'status', {});
  assert.equal(status.length, await getJson('/len'));
  assert.equal(status.oldest, (await getJson('/posts?from=0&limit=1')).oldest);

  // wait_for: answered by a post written while it waits (from the length
  // before, so the order of the two does not matter), and found=false when
  // the time runs out.
  const from = await getJson('/len');
  const waiting = call(client, 'wait_for', { tags: [`wake-${name}`], from, timeout_seconds: 30 });
  const meanwhile = await call(client, 'status', {});  // not held up by the wait
  assert.equal(meanwhile.length, from);
  await rawPost(['other']);
  await rawPost([`wake-${name}`, 'x']);
  const woken = await waiting;
  assert.equal(woken.found, true);
  assert.equal(woken.post.index, from + 1);
  assert.deepEqual(woken.post.tags, [`wake-${name}`, 'x']);
  assert.equal(woken.next, from + 2);
  await assertMatchesRead(woken.post);
  const none = await call(client, 'wait_for', { tags: ['never-written'], timeout_seconds: 0.2 });
  assert.deepEqual(none, { found: false, next: await getJson('/len'), post: null });

  // Resources.
  const list = await client.listResources();
  assert.deepEqual(list.resources.map((r) => r.uri), ['vesk://board']);
  const templates = await client.listResourceTemplates();
  assert.deepEqual(templates.resourceTemplates.map((t) => t.uriTemplate), ['vesk://posts/{index}']);
  const board = JSON.parse((await client.readResource({ uri: 'vesk://board' })).contents[0].text);
  assert.equal(board.length, await getJson('/len'));
  const one = JSON.parse((await client.readResource({ uri: `vesk://posts/${text.index}` })).contents[0].text);
  assert.deepEqual(one, first);
  await assert.rejects(client.readResource({ uri: 'vesk://posts/999999' }), /-32002|not found/i);

  // A subscription hears of a post written after it.
  const updated = new Promise((resolve) => {
    client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => resolve(n.params.uri));
  });
  await client.subscribeResource({ uri: 'vesk://board' });
  await rawPost([`news-${name}`]);
  assert.equal(await updated, 'vesk://board');
  await client.unsubscribeResource({ uri: 'vesk://board' });
}

test('Streamable HTTP: every tool, resources and a subscription', async () => {
  const client = new Client({ name: 'sdk-http', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(server.url));
  await client.connect(transport);
  try {
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    assert.equal(client.getServerVersion().name, 'vesk');
    await exercise(client, 'http');
    await transport.terminateSession();
  } finally {
    await client.close();
  }
});

test('stdio: every tool, resources and a subscription through `vesk mcp`', async () => {
  const client = new Client({ name: 'sdk-stdio', version: '1.0.0' });
  const transport = new StdioClientTransport({
    command: VESK_BIN, args: ['mcp', '--addr', server.addr], cwd: server.workdir, stderr: 'pipe',
  });
  let log = '';
  transport.stderr?.on('data', (d) => { log += d; });
  await client.connect(transport);
  try {
    await exercise(client, 'stdio');
  } catch (e) {
    e.message += `\nvesk mcp said:\n${log}`;
    throw e;
  } finally {
    await client.close();
  }
});

test("stdio: `vesk mcp` in a project speaks to the project's blackboard.addr", async () => {
  const project = await mkdtemp(join(tmpdir(), 'vesk-mcp-project-'));
  try {
    await promisify(execFile)(VESK_BIN, ['init'], { cwd: project });
    await promisify(execFile)(VESK_BIN, ['config', 'set', 'blackboard.addr', server.addr], { cwd: project });
    const client = new Client({ name: 'sdk-project', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: VESK_BIN, args: ['mcp'], cwd: project, stderr: 'pipe' }));
    try {
      const written = await call(client, 'post', { tags: ['from-project'], text: 'configured' });
      const wire = await getJson(`/read/${written.index}`);
      assert.deepEqual(wire.tags, ['from-project']);
      assert.equal(wire.source, 'sdk-project');
    } finally {
      await client.close();
    }
  } finally {
    await rm(project, { recursive: true, force: true });
  }
});
