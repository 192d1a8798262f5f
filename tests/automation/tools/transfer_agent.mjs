// An agent as the published MCP client library makes it, for the device-transfer tools: it
// connects over Streamable HTTP with the bearer token and runs the steps of PLAN_FILE (a
// JSON array of {name, arguments, until?, pollMs?, timeoutMs?}) in order. A step with
// `until` is called again every `pollMs` (200) ms until its answer's status is one of
// `until.status`, or every file's progress phase is one of `until.phases`, or its time is
// up. Prints one JSON line: {calls: [{name, result, polls, phases}]} (phases: every file
// phase the step's answers showed, in order of first sight) or {failure}. A step with
// `retryAs` whose answer says "failed" is sent once more under that request id, as an agent
// does after a failed submission; the first answer is kept as `firstResult`.
// Usage: node transfer_agent.mjs URL TOKEN PLAN_FILE
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { readFileSync } from 'node:fs';

const [url, token, planFile] = process.argv.slice(2);
const plan = JSON.parse(readFileSync(planFile, 'utf8'));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const settled = (until, result) => {
  const content = result.structuredContent ?? {};
  if (until.status && until.status.includes(content.status)) return true;
  if (until.phases && Array.isArray(content.files) && content.files.length > 0)
    return content.files.every((f) => f.progress && until.phases.includes(f.progress.phase));
  return false;
};

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'tessmark-transfer-agent', version: '1.0.0' });
const report = { calls: [] };
try {
  await client.connect(transport);
  for (const step of plan) {
    const call = { name: step.name, arguments: step.arguments };
    const end = Date.now() + (step.timeoutMs ?? 60000);
    const phases = [];
    const note = (result) => {
      for (const f of result.structuredContent?.files ?? [])
        if (f.progress && !phases.includes(f.progress.phase)) phases.push(f.progress.phase);
    };
    let result = await client.callTool(call);
    note(result);
    let polls = 1;
    while (step.until && !settled(step.until, result) && Date.now() < end) {
      await sleep(step.pollMs ?? 200);
      result = await client.callTool(call);
      note(result);
      polls += 1;
    }
    const entry = { name: step.name, result, polls, phases };
    if (step.retryAs && result.structuredContent?.status === 'failed') {
      entry.firstResult = result;
      entry.result = await client.callTool({ name: step.name, arguments: { ...step.arguments, requestId: step.retryAs } });
    }
    report.calls.push(entry);
  }
  await client.close();
} catch (error) {
  report.failure = String(error);
}
console.log(JSON.stringify(report));
process.exit(0);
