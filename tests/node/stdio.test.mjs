// The MCP TypeScript SDK's client drives `lorimet --ephemeral mcp` (the stdio server on an
// in-memory store, namespace "proj") over its standard input and output.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const build = process.env.LORIMET_BUILD_DIR;
// The stand-in that runs the `mcp` command as `lorimet` would.
const driver = path.join(build ?? "", "tests", "mcp_driver");
const args = ["--ephemeral", "mcp", "--namespace", "proj"];
const started = "lorimet: in memory only; nothing will be kept; project namespace `proj` (from --namespace)\n";

async function connect() {
  const transport = new StdioClientTransport({ command: driver, args, stderr: "pipe" });
  const client = new Client({ name: "interop", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

test("the SDK client over stdio", { skip: !build && "LORIMET_BUILD_DIR is not set" }, async () => {
  const { client, transport } = await connect();
  assert.deepEqual(client.getServerVersion(), {
    name: "lorimet",
    title: "Lorimet \u2014 branchable agent memory",
    version: "0.3.0",
  });
  assert.match(client.getInstructions(), /namespace is `proj`/);

  const { tools } = await client.listTools();
  assert.equal(tools.length, 16);
  assert.equal(tools[0].name, "lorimet_put");

  const { prompts } = await client.listPrompts();
  assert.equal(prompts.length, 5);
  assert.ok(prompts.some((p) => p.name === "handoff"));
  const prompt = await client.getPrompt({ name: "handoff", arguments: { note: "  the cache  " } });
  assert.equal(prompt.messages.length, 1);
  assert.equal(prompt.messages[0].role, "user");
  const text = prompt.messages[0].content.text;
  assert.match(text, /under `proj:decision:<topic>`/);
  assert.doesNotMatch(text, /\{project\}/);
  assert.ok(text.endsWith("\n\nMake sure the handoff mentions: the cache"), text);

  const put = await client.callTool({
    name: "lorimet_put",
    arguments: { key: "proj:decision:db", value: "sqlite: one file" },
  });
  assert.equal(put.isError, false);
  const got = await client.callTool({ name: "lorimet_get", arguments: { key: "proj:decision:db" } });
  assert.equal(got.isError, false);
  assert.equal(got.structuredContent.value, "sqlite: one file");
  assert.deepEqual(JSON.parse(got.content[0].text), got.structuredContent);

  // A store failure is a tool result marked as an error; a bad argument an MCP error.
  const fork = await client.callTool({ name: "lorimet_fork", arguments: { name: "main" } });
  assert.equal(fork.isError, true);
  assert.equal(fork.structuredContent.tool, "lorimet_fork");
  await assert.rejects(client.callTool({ name: "lorimet_get", arguments: {} }), (e) => {
    assert.equal(e.code, -32602);
    return true;
  });

  // Many calls at once are each answered with their own result.
  const keys = Array.from({ length: 64 }, (_, i) => `proj:k${i}`);
  await Promise.all(keys.map((key) => client.callTool({ name: "lorimet_put", arguments: { key, value: key } })));
  const values = await Promise.all(
    keys.map((key) => client.callTool({ name: "lorimet_get", arguments: { key } })),
  );
  assert.deepEqual(values.map((v) => v.structuredContent.value), keys);

  // Closing its input ends the server with status 0 (not the SDK's SIGTERM after a wait).
  const child = transport._process;
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  await client.close();
  assert.deepEqual(await exited, { code: 0, signal: null });
});

test("the input ending before initialize", { skip: !build && "LORIMET_BUILD_DIR is not set" }, async () => {
  const { spawn } = await import("node:child_process");
  const child = spawn(driver, args, { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdin.end();
  const code = await new Promise((resolve) => child.once("close", resolve));
  assert.equal(code, 1);
  assert.equal(stderr, started + "lorimet: cannot start the MCP server: the input ended before `initialize`\n");
});
