// The per-user certificate in a real browser: kestrune-certificate run in a fresh home makes
// Chromium, with that home and no certificate switches, accept the helper on wss; --remove takes
// that trust away again while plain ws keeps working.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, openPage } from './chromium.mjs';
import { Helper, PLAIN_PORT, TLS_PORT } from './helper.mjs';
import { PageServer } from './servers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(HERE, '..', '..', 'scripts', 'kestrune-certificate');
const SUBPROTOCOL = '42689.2';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-certificate-'));
// The page's own folder, apart from the home and its keys: an empty page on http://127.0.0.1.
const pageRoot = path.join(work, 'pages');
fs.mkdirSync(pageRoot);
fs.writeFileSync(path.join(pageRoot, 'index.html'), '<!doctype html><meta charset="utf-8"><title>blank</title>\n');
const pages = new PageServer({ roots: [pageRoot] });
// The helper's HOME is fresh; the script and the browser get the same HOME and data folder.
const helper = new Helper({ tls: 'user' });
const tlsFolder = path.join(helper.dataHome, 'kestrune', 'tls');

/** Runs kestrune-certificate as the user of the helper's home; returns what it printed. */
function certificateScript(...args) {
  const env = { ...process.env, HOME: helper.home, XDG_DATA_HOME: helper.dataHome };
  // No user service manager is reachable: the script must restart nobody's helper.
  delete env.XDG_RUNTIME_DIR;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return execFileSync(SCRIPT, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

/**
 * Opens a WebSocket from a page of a new Chromium on `url`, sends one Getinfo and reports what
 * happened: the subprotocol, the reply, whether an error event came and the close code.
 */
async function tryGetinfo(browser, url) {
  const page = await openPage(browser, pages.url('/'));
  try {
    return await page.evaluate((url, subprotocol) => new Promise((resolve) => {
      const seen = { opened: false, protocol: '', reply: null, error: false, closeCode: null };
      const socket = new WebSocket(url, subprotocol);
      const timer = setTimeout(() => { socket.close(); resolve({ ...seen, timedOut: true }); }, 10000);
      const finish = () => { clearTimeout(timer); resolve(seen); };
      socket.onopen = () => {
        seen.opened = true;
        seen.protocol = socket.protocol;
        socket.send(JSON.stringify({ action: 'Getinfo', id: 'certificate' }));
      };
      socket.onmessage = (event) => {
        seen.reply = JSON.parse(event.data);
        socket.close(1000);
      };
      socket.onerror = () => { seen.error = true; };
      socket.onclose = (event) => {
        seen.closeCode = event.code;
        finish();
      };
    }), url, SUBPROTOCOL);
  } finally {
    await page.close();
  }
}

/** A browser of the helper's home; never told to overlook certificate errors. */
async function homeBrowser() {
  const browser = await launchChromium({ home: helper.home });
  const switches = browser.process().spawnargs.filter((arg) => /certificate|cert-|spki|insecure/i.test(arg));
  assert.deepEqual(switches, [], 'the browser must judge the certificate by its NSS database alone');
  return browser;
}

/** The certificate the helper presents for `servername`, checked against the authority `ca`. */
function handshake(servername, ca) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port: TLS_PORT, servername, ca });
    socket.once('secureConnect', () => {
      resolve({ authorized: socket.authorized, error: socket.authorizationError });
      socket.destroy();
    });
    socket.once('error', (error) => resolve({ authorized: false, error: error.message }));
  });
}

const isGetinfoReply = (result) => result.opened && result.protocol === SUBPROTOCOL
  && result.reply?.id === 'certificate' && Array.isArray(result.reply?.applications);

let authority;

before(async () => {
  await pages.start();
  certificateScript();
  authority = fs.readFileSync(path.join(tlsFolder, 'ca.crt'));
  await helper.start();
});

after(async () => {
  // Stopped first: a leak report is written only as the helper exits.
  await helper.stop();
  const report = helper.sanitizerReport();
  await helper.cleanup();
  await pages.close();
  fs.rmSync(work, { recursive: true, force: true });
  assert.deepEqual(report, [], 'the helper left a sanitizer report');
});

describe('kestrune-certificate in a fresh home', () => {
  it('the helper serves the pair the script wrote in its data folder; none lies next to it', async () => {
    assert.deepEqual(fs.readdirSync(tlsFolder).sort(), ['ca.crt', 'server.crt', 'server.key']);
    assert.ok(!fs.existsSync(path.join(helper.root, 'server.crt')), 'no pair lies next to the executable');
    assert.deepEqual(await handshake('localhost', authority), { authorized: true, error: null });
  });

  it('Chromium with that home accepts wss on 127.0.0.1 and localhost and gets the Getinfo reply', async () => {
    const browser = await homeBrowser();
    try {
      for (const host of ['127.0.0.1', 'localhost']) {
        const result = await tryGetinfo(browser, `wss://${host}:${TLS_PORT}`);
        assert.ok(isGetinfoReply(result), `${host}: ${JSON.stringify(result)}\n${helper.stderr()}`);
        assert.equal(result.error, false, host);
      }
    } finally {
      await browser.close();
    }
  });

  it('after --remove a new Chromium fails the wss handshake, and ws still answers', async () => {
    certificateScript('--remove');
    assert.ok(!fs.existsSync(tlsFolder));
    // The running helper still serves the same certificate, valid for that authority: what fails
    // below fails because the browser no longer trusts it, not because the server changed.
    assert.deepEqual(await handshake('localhost', authority), { authorized: true, error: null });
    const browser = await homeBrowser();
    try {
      const secure = await tryGetinfo(browser, `wss://127.0.0.1:${TLS_PORT}`);
      assert.deepEqual({ opened: secure.opened, error: secure.error, closeCode: secure.closeCode },
        { opened: false, error: true, closeCode: 1006 }, JSON.stringify(secure));
      const plain = await tryGetinfo(browser, `ws://127.0.0.1:${PLAIN_PORT}`);
      assert.ok(isGetinfoReply(plain), JSON.stringify(plain));
    } finally {
      await browser.close();
    }
  });
});
