// Shared pieces of the browser suite: the real agent in a scratch directory, labelled containers on the
// harness engine, headless Chromium that reaches nothing but loopback, and bounded polling.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function harnessEnv() {
  const file = process.env.TARQUEN_HARNESS_ENV;
  if (!file) throw new Error('TARQUEN_HARNESS_ENV must name the env file of `scripts/docker-harness up`');
  const env = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return env;
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Polls `check` until it returns a truthy value; fails with `what` after `limitMs`.
export async function eventually(check, what, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last) ?? last})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function yamlText(value) {
  return JSON.stringify(value); // a JSON string is a valid YAML double-quoted scalar
}

// The agent binary in a scratch directory with config/default.yml; it serves the page on `port`.
export async function startAgent({ deviceName }) {
  const binary = process.env.TARQUEN_AGENT_BINARY;
  if (!binary) throw new Error('TARQUEN_AGENT_BINARY must name the agent to test');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarquen-browser-'));
  mkdirSync(path.join(dir, 'config'));
  const port = await freePort();
  writeFileSync(
    path.join(dir, 'config', 'default.yml'),
    `agent_id: browser-test\nagent_secret: browser-secret\nhttp_port: ${port}\ndevice_name: ${yamlText(deviceName)}\n`,
  );
  const child = spawn(binary, ['start'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const base = `http://127.0.0.1:${port}`;
  await eventually(async () => (await fetch(`${base}/state`)).ok, `the agent's web server on ${base}`, 30000);
  return {
    base,
    log: () => log,
    stop() {
      child.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Containers on the harness engine, labelled like deployed programs; only ours are ever removed.
export class Containers {
  constructor() {
    this.env = harnessEnv();
    this.names = [];
    this.dockerEnv = { ...process.env, DOCKER_HOST: `unix://${this.env.TARQUEN_DOCKER_SOCKET}` };
  }

  run(labels, { running = true } = {}) {
    const name = `tarquen-browser-${process.pid}-${this.names.length}`;
    this.names.push(name);
    const args = [running ? 'run' : 'create', '--pull=never', '--network', 'none', '--name', name];
    if (running) args.push('-d');
    for (const [key, value] of Object.entries(labels)) args.push('--label', `${key}=${value}`);
    args.push(this.env.TARQUEN_TEST_IMAGE, 'sleep', '300');
    execFileSync('docker', args, { env: this.dockerEnv, stdio: ['ignore', 'ignore', 'inherit'] });
    return name;
  }

  removeAll() {
    if (this.names.length === 0) return;
    execFileSync('docker', ['rm', '-f', ...this.names], { env: this.dockerEnv, stdio: 'ignore' });
    this.names = [];
  }
}

export function appLabels({ url, visible = 'true', name, icon }) {
  // visible: null leaves the label out.
  const labels = { 'kvl.app.appUrl': url };
  if (visible !== null) labels['kvl.app.isVisible'] = visible;
  if (name !== undefined) labels['kvl.app.appName'] = name;
  if (icon !== undefined) labels['kvl.app.appIcon'] = icon;
  return labels;
}

// A loopback page for apps to show in the frame.
export async function startAppServer() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(`<!doctype html><title>app</title><h1>app ${request.url.replace(/[^a-z0-9/-]/gi, '')}</h1>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Playwright's launch() gives Chromium a fresh temporary profile (its own --user-data-dir) and removes it
// when the browser closes; it refuses the flag on the command line.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Nothing but loopback: the optional web font and anything else fail to resolve.
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
    ],
  });
  return { browser, close: () => browser.close() };
}

// A fresh context (empty local storage) whose requests may only go to loopback. `/apps` answers come
// from the real server with entries of other tests' containers dropped, so a test sees only its own.
export async function newPage(browser, { marker, contextOptions = {} } = {}) {
  const context = await browser.newContext(contextOptions);
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol === 'data:' || url.protocol === 'about:' || url.hostname === '127.0.0.1') return route.fallback();
    return route.abort();
  });
  if (marker) {
    await context.route('**/apps', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.apps.list = body.apps.list.filter((app) => `${app.appUrl}|${app.name}`.includes(marker));
      await route.fulfill({ response, json: body });
    });
  }
  const page = await context.newPage();
  return { context, page };
}

// Waits until the page shows `count` tiles; yields their titles.
export async function waitForTiles(page, count) {
  let titles = [];
  await eventually(async () => (titles = await tileTitles(page)).length === count, `${count} tiles`).catch((error) => {
    throw new Error(`${error.message}; tiles: ${JSON.stringify(titles)}`);
  });
  return titles;
}

export async function tileTitles(page) {
  return page.$$eval('.tile .tile-title', (nodes) => nodes.map((node) => node.textContent));
}
