// Launches Debian's Chromium for a test with a HOME of the test's own (so its NSS database, the
// certificates it trusts, is the test's) and opens pages in it. Reusable by any browser test.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let puppeteer;
try {
  ({ default: puppeteer } = await import('puppeteer-core'));
} catch (error) {
  throw new Error(`puppeteer-core is not installed: run "npm ci" in ${path.dirname(fileURLToPath(import.meta.url))} ` +
    `(scripts/test does) (${error.message})`);
}

/** The browser under test; puppeteer never downloads one. */
export const CHROMIUM = process.env.KESTRUNE_CHROMIUM || '/usr/bin/chromium';

// Chromium runs as root here, so without its sandbox; the background services are off because on
// a closed network they only flood it with requests that cannot succeed.
export const CHROMIUM_ARGS = Object.freeze([
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]);

/**
 * Starts Chromium with HOME set to `home` and a fresh profile folder inside it.
 * @param {{home: string, args?: string[]}} options extra command-line switches in `args`
 * @returns {Promise<import('puppeteer-core').Browser>}
 */
export async function launchChromium({ home, args = [] }) {
  fs.mkdirSync(home, { recursive: true });
  const userDataDir = fs.mkdtempSync(path.join(home, 'profile-'));
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    pipe: true,
    userDataDir,
    args: [...CHROMIUM_ARGS, ...args],
    env: { ...process.env, HOME: home },
  });
}

/**
 * Opens `url` in a new tab of a browser or browser context and waits until it has loaded.
 * The page's console lines are kept in `page.consoleLines`, to explain a failure.
 * @param {import('puppeteer-core').Browser | import('puppeteer-core').BrowserContext} owner
 * @param {string} url
 * @returns {Promise<import('puppeteer-core').Page>}
 */
export async function openPage(owner, url) {
  const page = await owner.newPage();
  page.consoleLines = [];
  page.on('console', (message) => page.consoleLines.push(message.text()));
  page.on('pageerror', (error) => page.consoleLines.push(`page error: ${error.message}`));
  const response = await page.goto(url, { waitUntil: 'load' });
  if (!response?.ok()) throw new Error(`${url} answered ${response?.status()}`);
  return page;
}

// One DevTools session per browser for permission grants: Chromium drops the grants a session
// made when that session detaches, so it stays open as long as the browser.
const permissionSessions = new WeakMap();

/**
 * Grants a browser permission to an origin, by its DevTools protocol name (e.g. "loopbackNetwork",
 * which puppeteer's own permission table may not know yet).
 * @param {import('puppeteer-core').Browser} browser
 * @param {string} origin
 * @param {string[]} permissions
 * @param {import('puppeteer-core').BrowserContext} [context] default: the default context
 */
export async function grantPermissions(browser, origin, permissions, context) {
  if (!permissionSessions.has(browser)) permissionSessions.set(browser, await browser.target().createCDPSession());
  const params = { origin, permissions };
  if (context?.id) params.browserContextId = context.id;
  await permissionSessions.get(browser).send('Browser.grantPermissions', params);
}
