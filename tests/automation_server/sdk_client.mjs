// An agent as the published MCP client library makes it: connects over Streamable HTTP
// with the bearer token, initialises with the protocol version given, makes the tool calls
// listed in CALLS_FILE (a JSON array of {name, arguments}) and reports what it saw as one
// JSON line. Usage: node sdk_client.mjs URL TOKEN VERSION [CALLS_FILE], or with the client
// configuration Tessmark copies: node sdk_client.mjs --config FILE VERSION [CALLS_FILE]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { readFileSync } from 'node:fs';

const args = process.argv.slice(2);
let url, headers, version, callsFile;
if (args[0] === '--config') {
  // The "mcpServers" entry as an MCP client reads it from its configuration file.
  const server = JSON.parse(readFileSync(args[1], 'utf8')).mcpServers.tessmark;
  url = server.url;
  headers = server.headers;
  [version, callsFile] = args.slice(2);
} else {
  url = args[0];
  headers = { Authorization: `Bearer ${args[1]}` };
  [version, callsFile] = args.slice(2);
}
const calls = callsFile ? JSON.parse(readFileSync(callsFile, 'utf8')) : [{ name: 'get_ai_access', arguments: {} }];

// The library always offers its newest version; ask for the one under test instead.
const askVersion = async (input, init) => {
  if (init?.body && typeof init.body === 'string') {
    const message = JSON.parse(init.body);
    if (message.method === 'initialize') {
      message.params.protocolVersion = version;
      init = { ...init, body: JSON.stringify(message) };
    }
  }
  return fetch(input, init);
};

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers },
  fetch: askVersion,
});
const client = new Client({ name: 'tessmark-test-agent', version: '1.0.0' });
const report = {};
try {
  await client.connect(transport);
  report.protocolVersion = transport.protocolVersion;
  report.server = client.getServerVersion();
  report.instructionsLength = client.getInstructions()?.length;
  report.tools = (await client.listTools()).tools.map((t) => t.name);
  report.prompts = (await client.listPrompts()).prompts.map((p) => p.name);
  const prompt = await client.getPrompt({ name: 'device_transfer' });
  report.promptText = prompt.messages[0].content.text === client.getInstructions();
  report.calls = [];
  for (const call of calls) {
    try {
      report.calls.push(await client.callTool(call));
    } catch (error) {
      report.calls.push({ protocolError: { code: error.code, message: error.message } });
    }
  }
  await client.close();
} catch (error) {
  report.failure = String(error);
}
console.log(JSON.stringify(report));
// An aborted notification stream may keep a socket referenced for a while; the report is out.
process.exit(0);
