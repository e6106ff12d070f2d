// The agent bundle's client script: starts the workbench as an MCP server on
// standard input and output. The Linux launch runs the workbench directly and
// does not use this script; it ships so that the bundle is the same everywhere.
import { spawn } from "node:child_process";

export function startVexloMcp(executable, environment) {
  return spawn(executable, ["--agent-mcp"], {
    stdio: ["pipe", "pipe", "inherit"],
    env: environment,
  });
}
