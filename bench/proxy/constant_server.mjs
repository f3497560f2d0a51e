// The floor of the stdio hop: an MCP TypeScript SDK server over stdio whose one tool,
// `constant`, answers the same short text to every call, so a client's round trip to it is the
// SDK's own cost and nothing else. Started by hop_bench.mjs.
import path from "node:path";
import { pathToFileURL } from "node:url";

import { modules } from "../mcp/sdk_timing.mjs";

const sdk = path.join(modules, "@modelcontextprotocol", "sdk", "dist", "esm");
const load = (file) => import(pathToFileURL(path.join(sdk, file)));
const { Server } = await load("server/index.js");
const { StdioServerTransport } = await load("server/stdio.js");
const { CallToolRequestSchema, ListToolsRequestSchema } = await load("types.js");

const server = new Server({ name: "constant", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: "constant", description: "Answers a constant", inputSchema: { type: "object" } }],
}));
const answer = { content: [{ type: "text", text: "value 1" }] };
server.setRequestHandler(CallToolRequestSchema, async () => answer);
await server.connect(new StdioServerTransport());
