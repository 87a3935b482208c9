#!/usr/bin/env node
// Runs the vt-deploy binary of this platform's package (an optional
// dependency that npm installs only where its os and cpu match) with this
// process's arguments, streams and environment. The signals a terminal or
// a CI runner sends are passed on to it, and this process ends as it ended:
// with its exit code, or by the same signal.
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");

const packages = {
  "linux-x64": "@vantreel/vt-deploy-linux-x64",
  "linux-arm64": "@vantreel/vt-deploy-linux-arm64",
};

function fail(message) {
  process.stderr.write(`vt-deploy: ${message}\n`);
  process.exit(1);
}

const platform = `${process.platform}-${process.arch}`;
const name = packages[platform];
if (!name) {
  fail(
    `there is no vt-deploy binary for ${platform}: it runs on Linux on x64 and arm64 ` +
      "(any distribution, glibc or musl); elsewhere, build it from source",
  );
}
let binary;
try {
  binary = path.join(path.dirname(require.resolve(`${name}/package.json`)), "bin", "vt-deploy");
} catch {
  fail(
    `the package ${name}, which holds the binary for ${platform}, is not installed: ` +
      "install vt-deploy again without --omit=optional (or --no-optional)",
  );
}

const child = spawn(binary, process.argv.slice(2), { stdio: "inherit" });
const forwarded = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"];
const handlers = {};
for (const signal of forwarded) {
  handlers[signal] = () => {
    // A terminal's Ctrl-C reaches the whole process group, the binary
    // included; passing it on again is harmless.
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  };
  process.on(signal, handlers[signal]);
}
child.on("error", (err) => fail(`cannot run ${binary}: ${err.message}`));
child.on("exit", (code, signal) => {
  for (const s of forwarded) process.removeListener(s, handlers[s]);
  if (signal) {
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code === null ? 1 : code);
});
