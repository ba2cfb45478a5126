// The page kit (web/kestrune.js) and the demo page in Debian's Chromium, against the built helper
// with a fake VLC: connection order, TLS, the browser's loopback permission, Getinfo, Play and
// its errors, replies matched to requests, time-outs, a helper that goes away.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { makeCa, makeLeaf, trustCa } from './certs.mjs';
import { grantPermissions, launchChromium, openPage } from './chromium.mjs';
import { Helper, PLAIN_PORT, TLS_PORT } from './helper.mjs';
import { PageServer, silentListener } from './servers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WEB = path.resolve(HERE, '..', '..', 'web');
const WS = `ws://127.0.0.1:${PLAIN_PORT}`;
const WSS = `wss://127.0.0.1:${TLS_PORT}`;
const VERSION = '1.1.0.18025';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-kit-'));
const ca = makeCa(path.join(work, 'ca'));
const home = path.join(work, 'home');
trustCa(home, ca.cert);
const pages = new PageServer({ roots: [WEB, HERE] });
// Served over https and counted as a public address by the browser, like a media library online.
const publicPages = new PageServer({ roots: [WEB, HERE], tls: makeLeaf(path.join(work, 'ca'), ca, { name: 'pages' }) });
const helper = new Helper({ tls: makeLeaf(path.join(work, 'ca'), ca, { name: 'helper' }) });
let browser;

before(async () => {
  await pages.start();
  await publicPages.start();
  await helper.start();
  browser = await launchChromium({ home,
    args: [`--ip-address-space-overrides=127.0.0.1:${publicPages.port}=public`] });
});

after(async () => {
  await browser?.close();
  await helper.cleanup();
  await pages.close();
  await publicPages.close();
  fs.rmSync(work, { recursive: true, force: true });
});

/** A tab of `owner` on the kit test page of `server`, with window.kit loaded. */
async function kitPage(owner = browser, server = pages) {
  const page = await openPage(owner, server.url('/kit-page.html'));
  await page.waitForFunction('window.kitReady === true', { timeout: 10000 });
  return page;
}

const mediaUrl = (name) => `https://media.example/library/${name}.mkv`;
const playlistItems = (text) => text.split('\n').filter((line) => line && !line.startsWith('#'));

describe('with the helper running', () => {
  it('connects over TLS first when its certificate is trusted, on the subprotocol the helper echoes', async () => {
    const page = await kitPage();
    const result = await page.evaluate(async () => {
      const connection = await kit.connect();
      const seen = { url: connection.url, protocol: connection.protocol, secure: connection.secure,
        attempts: connection.attempts };
      connection.close();
      return seen;
    });
    assert.deepEqual(result, { url: WSS, protocol: '42689.2', secure: true, attempts: [] });
    await page.close();
  });

  for (const url of [WS, WSS]) {
    it(`a raw socket on ${url} gets the subprotocol echoed and a Getinfo reply`, async () => {
      const page = await kitPage();
      const result = await page.evaluate((url) => exchange(url, ['{"action":"Getinfo","id":"raw"}'], 1, 5000), url);
      assert.equal(result.protocol, '42689.2');
      assert.equal(result.replies.length, 1);
      assert.equal(JSON.parse(result.replies[0]).id, 'raw');
      await page.close();
    });
  }

  it('getinfo reports the version, the installed players and the supported ones', async () => {
    const page = await kitPage();
    const info = await page.evaluate(async () => {
      const connection = await kit.connect();
      return outcome(connection.getinfo());
    });
    assert.ok(info.ok, info.message);
    assert.equal(info.value.version, VERSION);
    assert.deepEqual(info.value.applications, ['vlc']);
    assert.deepEqual(info.value.support.map((player) => player.player), ['vlc', 'elmedia']);
    await page.close();
  });

  it('play starts VLC on the files in order, with the subtitle and the window options', async () => {
    const page = await kitPage();
    const before = helper.playerRecords().length;
    const files = [{ url: mediaUrl('first'), subFile: pages.url('/subtitles/first.srt') }, mediaUrl('second')];
    const result = await page.evaluate(async (files) => {
      const connection = await kit.connect();
      return outcome(connection.play('vlc', files, { fullscreen: true, videoOnTop: false }));
    }, files);
    assert.ok(result.ok, result.message);
    assert.equal(result.value.reply.return, 0);
    assert.equal(result.value.subtitleDownloaded, true);
    const record = await helper.nextRecord(before);
    assert.equal(record.name, 'vlc');
    assert.ok(record.args.includes('--fullscreen'), record.args.join(' '));
    assert.ok(!record.args.includes('--video-on-top'), record.args.join(' '));
    assert.deepEqual(playlistItems(record.playlist), [mediaUrl('first'), mediaUrl('second')]);
    await page.close();
  });

  it('a Play that fails rejects with an error the page can act on, and starts nothing', async () => {
    const cases = [
      { name: 'player not installed', application: 'elmedia', files: [mediaUrl('a')], code: 'not-installed', returnCode: -1 },
      { name: 'potplayer is never installed', application: 'potplayer', files: [mediaUrl('a')], code: 'not-installed', returnCode: -1 },
      { name: 'no entry has a url', application: 'vlc', files: [{}, { subFile: '' }], code: 'no-playable-url', returnCode: -2 },
      { name: 'unknown player', application: 'mpv', files: [mediaUrl('a')], code: 'unsupported', returnCode: -5 },
    ];
    const page = await kitPage();
    const before = helper.playerRecords().length;
    const results = await page.evaluate(async (cases) => {
      const connection = await kit.connect();
      const results = [];
      for (const row of cases) results.push(await outcome(connection.play(row.application, row.files)));
      return results;
    }, cases);
    cases.forEach((row, index) => {
      const result = results[index];
      assert.equal(result.ok, false, row.name);
      assert.equal(result.name, 'KestruneError', row.name);
      assert.deepEqual([result.code, result.returnCode], [row.code, row.returnCode], row.name);
    });
    assert.equal(helper.playerRecords().length, before);
    await page.close();
  });

  it('replies are matched by id, and an Unsupport reply answers the oldest request waiting', async () => {
    const page = await kitPage();
    const results = await page.evaluate(async (url) => {
      const connection = await kit.connect();
      return Promise.all([
        outcome(connection.request({ action: 'Stop' })),
        outcome(connection.getinfo()),
        outcome(connection.play('potplayer', [url])),
        outcome(connection.request({ action: 'Getinfo', id: 'mine' })),
      ]);
    }, mediaUrl('a'));
    assert.deepEqual(results.map((result) => result.code ?? 'ok'), ['unsupported', 'ok', 'not-installed', 'ok']);
    assert.equal(results[1].value.version, VERSION);
    assert.notEqual(results[3].value.id, 'mine', 'the kit gives every request an id of its own');
    await page.close();
  });

  it('text that can never become JSON gets one Unsupport reply and the socket keeps working', async () => {
    const page = await kitPage();
    for (const text of ['[object Object]', '42', '{"action":"Getinfo",}']) {
      const result = await page.evaluate((url, text) =>
        exchange(url, [text, '{"action":"Getinfo","id":1}'], 2, 3000), WS, text);
      assert.equal(result.replies[0], '{"Text":"Unsupport","return":-5}', `first reply to ${text}`);
      assert.equal(JSON.parse(result.replies[1] ?? '{}').action, 'Getinfo', `Getinfo after ${text}`);
    }
    await page.close();
  });

  it('a long Play, hundreds of KB in one message, is played whole', async () => {
    const page = await kitPage();
    const before = helper.playerRecords().length;
    const urls = Array.from({ length: 3000 }, (_, index) =>
      mediaUrl(`season-${Math.floor(index / 100)}/episode-${index}-${'x'.repeat(60)}`));
    const result = await page.evaluate(async (urls) => {
      const connection = await kit.connect({ endpoints: ['ws://127.0.0.1:8142'] });
      return outcome(connection.play('vlc', urls));
    }, urls);
    assert.ok(JSON.stringify(urls).length > 300 * 1024);
    assert.ok(result.ok, result.message);
    const record = await helper.nextRecord(before);
    assert.deepEqual(playlistItems(record.playlist), urls);
    await page.close();
  });

  it('requests past their time-out are rejected, and their late replies answer no later request', async () => {
    const page = await kitPage();
    const before = helper.playerRecords().length;
    const result = await page.evaluate(async (url, subFile) => {
      const connection = await kit.connect({ endpoints: ['ws://127.0.0.1:8142'] });
      const started = performance.now();
      // The subtitle server stalls, so this Play's reply waits and the requests behind it queue.
      // The late replies come in order: the Play's (with its id), the Unsupport (with none), the
      // Getinfo's; neither late one may settle the Getinfo.
      const played = outcome(connection.play('vlc', [{ url, subFile }], { timeout: 1000 }));
      const stopped = outcome(connection.request({ action: 'Stop' }, { timeout: 1000 }));
      const info = outcome(connection.getinfo({ timeout: 30000 }));
      const late = await Promise.all([played, stopped]);
      const waited = performance.now() - started;
      await fetch('/release');
      return { late, waited, info: await info };
    }, mediaUrl('late'), pages.url('/subtitles/stall.srt'));
    assert.deepEqual(result.late.map((late) => late.code), ['timeout', 'timeout']);
    assert.ok(result.waited >= 1000 && result.waited < 5000, `waited ${result.waited} ms`);
    assert.ok(result.info.ok, result.info.message);
    assert.equal(result.info.value.version, VERSION);
    await helper.nextRecord(before);
    await page.close();
  });

  it('a page the browser counts as public gets the permission error, and works once it is granted', async () => {
    const context = await browser.createBrowserContext();
    const page = await kitPage(context, publicPages);
    const connectAndAsk = () => page.evaluate(async () => {
      const connected = await outcome(kit.connect({ connectTimeout: 5000 }));
      if (!connected.ok) return connected;
      return outcome(connected.value.getinfo());
    });
    const blocked = await connectAndAsk();
    assert.equal(blocked.code, 'permission-denied', blocked.message);
    assert.equal(blocked.permission, 'denied');
    assert.deepEqual(blocked.attempts.map((attempt) => attempt.url), [WSS, WS]);
    await grantPermissions(browser, new URL(publicPages.url('/')).origin, ['loopbackNetwork'], context);
    const granted = await connectAndAsk();
    assert.ok(granted.ok, granted.message);
    assert.equal(granted.value.version, VERSION);
    await context.close();
  });

  it('a browser that does not trust the certificate falls back to plain ws and says why', async () => {
    const stranger = await launchChromium({ home: path.join(work, 'stranger') });
    try {
      const page = await kitPage(stranger);
      const result = await page.evaluate(async () => {
        const connection = await kit.connect();
        const seen = { url: connection.url, secure: connection.secure, tried: connection.attempts.map((a) => a.url) };
        connection.close();
        return { seen, secureOnly: await outcome(kit.connect({ endpoints: ['wss://127.0.0.1:8143'] })) };
      });
      assert.deepEqual(result.seen, { url: WS, secure: false, tried: [WSS] });
      assert.equal(result.secureOnly.code, 'unreachable');
    } finally {
      await stranger.close();
    }
  });

  it('the demo page shows the helper and the outcome of a Play (screenshot in the build folder)', async () => {
    const page = await openPage(browser, pages.url('/demo.html'));
    await page.waitForFunction(() => document.getElementById('state').textContent === 'Connected', { timeout: 10000 });
    assert.equal(await page.$eval('#players', (node) => node.textContent), 'VLC');
    await page.type('#files .url', mediaUrl('demo'));
    await page.type('#files .sub-file', pages.url('/subtitles/first.srt'));
    await page.click('#add-file');
    await page.type('#files tr:nth-child(2) .url', mediaUrl('demo-part-2'));
    await page.click('#fullscreen');
    const before = helper.playerRecords().length;
    await page.click('#play');
    await page.waitForFunction(() => /started/.test(document.getElementById('outcome').textContent), { timeout: 20000 });
    const outcomeText = await page.$eval('#outcome', (node) => node.textContent);
    assert.equal(outcomeText, 'VLC was started. The subtitle was downloaded.');
    assert.deepEqual(playlistItems((await helper.nextRecord(before)).playlist), [mediaUrl('demo'), mediaUrl('demo-part-2')]);
    const folder = process.env.KESTRUNE_BUILD_DIR || work;
    await page.setViewport({ width: 900, height: 900 });
    await page.screenshot({ path: path.join(folder, 'browser-demo.png'), fullPage: true });
    await page.close();
  });

  it('when the helper goes away, what waits is rejected as closed, and so is what comes after', async () => {
    const page = await kitPage();
    await page.evaluate(async (url, subFile) => {
      window.connection = await kit.connect({ endpoints: ['ws://127.0.0.1:8142'] });
      window.waiting = [
        outcome(connection.play('vlc', [{ url, subFile }], { timeout: 60000 })),
        outcome(connection.getinfo({ timeout: 60000 })),
      ];
    }, mediaUrl('cut'), pages.url('/subtitles/stall.srt'));
    // Everything this browser made the helper do so far left no sanitizer report.
    assert.deepEqual(helper.sanitizerReport(), []);
    await helper.kill();
    const result = await page.evaluate(async () => ({
      waiting: await Promise.all(waiting),
      closed: await connection.closed,
      after: await outcome(connection.getinfo()),
    }));
    assert.deepEqual(result.waiting.map((r) => [r.code, r.closeCode]), [['closed', 1006], ['closed', 1006]]);
    assert.equal(result.closed.code, 1006);
    assert.equal(result.after.code, 'closed');
    await page.close();
  });
});

describe('with no helper running', () => {
  it('connect() rejects as unreachable at once, naming every endpoint it tried', async () => {
    const page = await kitPage();
    const result = await page.evaluate(async () => {
      const started = performance.now();
      const result = await outcome(kit.connect({ connectTimeout: 3000 }));
      return { ...result, took: performance.now() - started };
    });
    assert.equal(result.code, 'unreachable');
    assert.notEqual(result.permission, 'denied');
    assert.deepEqual(result.attempts.map((attempt) => attempt.url), [WSS, WS]);
    assert.ok(result.took < 3000, `took ${result.took} ms`);
    await page.close();
  });

  it('an endpoint that accepts but never answers is given up after the connect time-out', async () => {
    const listener = await silentListener();
    const page = await kitPage();
    try {
      const result = await page.evaluate(async (url) => {
        const started = performance.now();
        const result = await outcome(kit.connect({ endpoints: [url], connectTimeout: 800 }));
        return { ...result, took: performance.now() - started };
      }, `ws://127.0.0.1:${listener.port}`);
      assert.equal(result.code, 'unreachable');
      assert.ok(result.took >= 800 && result.took < 5000, `took ${result.took} ms`);
    } finally {
      await page.close();
      await listener.close();
    }
  });
});
