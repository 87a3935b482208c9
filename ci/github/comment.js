// The action's pull request comment: one comment per app on the pull
// request, naming where its preview is live, written on the first deploy
// and edited in place on each later one (found again by the hidden marker
// it starts with). Node 18 or later, nothing else.
//
// Reads GITHUB_API_URL, GITHUB_REPOSITORY, GITHUB_EVENT_PATH (the pull
// request's number), VT_GITHUB_TOKEN, VT_URL, VT_RELEASE and VT_APP (the
// app's site URL, which tells one app's comment from another's). Prints
// the comment's URL; a failure is an error annotation and exit 1.
"use strict";

const fs = require("node:fs");

function fail(message) {
  console.log(`::error title=vt-deploy comment::${message.replace(/%/g, "%25").replace(/\r?\n/g, " ")}`);
  process.exit(1);
}

async function main(env) {
  const api = (env.GITHUB_API_URL || "https://api.github.com").replace(/\/+$/, "");
  let number;
  try {
    const event = JSON.parse(fs.readFileSync(env.GITHUB_EVENT_PATH, "utf8"));
    number = event.pull_request ? event.pull_request.number : event.number;
  } catch (err) {
    fail(`cannot read the workflow's event (${err.message})`);
  }
  if (!Number.isInteger(number)) fail("the comment input is for pull_request workflows: this run has no pull request");
  if (!env.VT_GITHUB_TOKEN) fail("the comment input needs the github-token input (the job's GITHUB_TOKEN by default)");
  const marker = `<!-- vt-deploy preview ${env.VT_APP || "/"} -->`;
  const body =
    `${marker}\n**Preview** of ${"`"}${env.VT_APP || "/"}${"`"} is live at ${env.VT_URL}\n\n` +
    `Release ${"`"}${env.VT_RELEASE}${"`"}, deployed by vt-deploy; this comment is updated on each deploy.`;
  const call = async (method, path, payload) => {
    const res = await fetch(`${api}${path}`, {
      method,
      headers: {
        Accept: "application/vnd.github+json",
        Authorization: `Bearer ${env.VT_GITHUB_TOKEN}`,
        "X-GitHub-Api-Version": "2022-11-28",
        "Content-Type": "application/json",
        "User-Agent": "vt-deploy-action",
      },
      body: payload === undefined ? undefined : JSON.stringify(payload),
    });
    const text = await res.text();
    if (res.status === 403 || res.status === 404 || res.status === 401)
      fail(
        `GitHub refused to ${method === "GET" ? "list" : "write"} the pull request's comments (HTTP ${res.status}): ` +
          "give the job `permissions: pull-requests: write`",
      );
    if (!res.ok) fail(`GitHub answered ${method} ${path} with HTTP ${res.status}: ${text.slice(0, 200)}`);
    return text ? JSON.parse(text) : null;
  };
  const issue = `/repos/${env.GITHUB_REPOSITORY}/issues/${number}`;
  let mine = null;
  for (let page = 1; !mine && page <= 20; page++) {
    const comments = await call("GET", `${issue}/comments?per_page=100&page=${page}`);
    if (!Array.isArray(comments) || comments.length === 0) break;
    mine = comments.find((c) => typeof c.body === "string" && c.body.startsWith(marker)) || null;
  }
  const written = mine
    ? await call("PATCH", `/repos/${env.GITHUB_REPOSITORY}/issues/comments/${mine.id}`, { body })
    : await call("POST", `${issue}/comments`, { body });
  console.log(`${mine ? "Updated" : "Wrote"} the pull request's comment: ${written && written.html_url}`);
}

main(process.env).catch((err) => fail(`cannot comment on the pull request: ${err.message}`));
