// A `twick mcp` server driven over its standard input and output, as an agent's MCP client does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";

/**
 * Starts `twick mcp` with `env`. `tool(name, args)` calls a tool and resolves to its parsed payload
 * ({isError, value}); a call not answered within `answerMs` fails. The caller ends `child`.
 */
export function startMcp(twick, env, answerMs = 30000) {
  const child = spawn(twick, ["mcp"], { env, stdio: ["pipe", "pipe", "pipe"] });
  let buffer = "";
  const waiting = new Map();
  child.stdout.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.trim() === "") continue;
      const msg = JSON.parse(line);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  let nextId = 1;
  const send = (method, params) => {
    const id = nextId++;
    const answer = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), answerMs);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        resolve(msg);
      });
    });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    return answer;
  };
  return {
    child,
    async init() {
      await send("initialize", { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "e2e", version: "0" } });
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
    },
    async tool(name, args) {
      const msg = await send("tools/call", { name, arguments: args });
      assert.ok(msg.result, `tool ${name} failed: ${JSON.stringify(msg)}`);
      return { isError: msg.result.isError === true, value: JSON.parse(msg.result.content[0].text) };
    },
  };
}
