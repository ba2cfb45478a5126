// Runs the built helper ("kestrune -e") for a browser test: a private HOME and data folder, a fake
// application root whose VLC records how it was started, and optionally TLS for port 8143 (files
// next to the executable, or the user's own pair in its data folder).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const PLAIN_PORT = 8142;
export const TLS_PORT = 8143;

/** Polls `condition` until it returns a truthy value or `timeout` ms pass; returns its last value. */
export async function waitFor(condition, timeout = 15000, interval = 25) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value || Date.now() > deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/** True when something accepts TCP connections on the loopback port. */
export function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A fake player: writes the playlist it was given to <records>/<name>-<pid>.list and its
// arguments, one per line, to <name>-<pid>.txt (last, so a .txt file means a complete record).
function recordingScript(records, name) {
  return `#!/bin/sh
out='${records}/${name}-'$$
cat "$1" > "$out.list" 2>/dev/null
for a in "$@"; do printf '%s\\n' "$a"; done > "$out.tmp"
mv "$out.tmp" "$out.txt"
`;
}

export class Helper {
  /**
   * @param {{tls?: {cert: string, key: string} | 'user'}} [options] port 8143: a certificate and key
   *   put next to the executable, or 'user' when the helper finds its pair in `dataHome`/kestrune/tls
   */
  constructor({ tls } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-browser-'));
    /** The helper's HOME and its XDG_DATA_HOME, for a test that prepares them. */
    this.home = this.root;
    this.dataHome = path.join(this.root, 'data');
    this.apps = path.join(this.root, 'Applications');
    this.records = path.join(this.root, 'records');
    this.tls = tls;
    this.process = null;
    this.exited = null;
  }

  /** Starts the helper and waits until its ports listen. */
  async start() {
    const binary = process.env.KESTRUNE_BINARY;
    if (!binary) throw new Error('KESTRUNE_BINARY names no executable');
    for (const port of [PLAIN_PORT, TLS_PORT]) {
      if (!(await waitFor(async () => !(await portOpen(port)), 10000))) {
        throw new Error(`port ${port} is taken by another process`);
      }
    }
    fs.mkdirSync(this.records, { recursive: true });
    this.installPlayer('VLC', 'VLC', 'vlc');
    // The executable is copied so that server.crt and server.key can lie next to it.
    const copy = path.join(this.root, 'kestrune');
    fs.copyFileSync(binary, copy);
    fs.chmodSync(copy, 0o755);
    if (typeof this.tls === 'object') {
      fs.copyFileSync(this.tls.cert, path.join(this.root, 'server.crt'));
      fs.copyFileSync(this.tls.key, path.join(this.root, 'server.key'));
    }
    const stderr = fs.openSync(path.join(this.root, 'stderr.txt'), 'w');
    const env = { ...process.env, HOME: this.home, XDG_DATA_HOME: this.dataHome,
      KESTRUNE_APPLICATIONS_DIR: this.apps, QT_QPA_PLATFORM: 'offscreen' };
    delete env.QTSERVICE_RUN;
    delete env.KESTRUNE_KEY_PASSPHRASE;
    // setpriv: the helper dies with this test process, even when the test is killed.
    this.process = spawn('setpriv', ['--pdeathsig', 'KILL', '--', copy, '-e'],
      { cwd: this.root, env, stdio: ['ignore', 'ignore', stderr], detached: true });
    fs.closeSync(stderr);
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
    const ports = this.tls ? [PLAIN_PORT, TLS_PORT] : [PLAIN_PORT];
    for (const port of ports) {
      const ok = await waitFor(async () => this.process.exitCode !== null || (await portOpen(port)));
      if (!ok || this.process.exitCode !== null) {
        await this.stop();
        throw new Error(`the helper did not listen on ${port}:\n${this.stderr()}`);
      }
    }
    return this;
  }

  /** Puts a recording fake player at <apps>/<bundle>.app/Contents/MacOS/<executable>. */
  installPlayer(bundle, executable, name) {
    const folder = path.join(this.apps, `${bundle}.app`, 'Contents', 'MacOS');
    fs.mkdirSync(folder, { recursive: true });
    const file = path.join(folder, executable);
    fs.writeFileSync(file, recordingScript(this.records, name), { mode: 0o755 });
  }

  /** Records of the players started so far: {name, pid, args, playlist}, oldest first. */
  playerRecords() {
    return fs.readdirSync(this.records).filter((name) => name.endsWith('.txt'))
      .map((file) => {
        const stem = path.join(this.records, file.slice(0, -4));
        const [name, pid] = file.slice(0, -4).split('-');
        const playlist = fs.existsSync(`${stem}.list`) ? fs.readFileSync(`${stem}.list`, 'utf8') : '';
        return { name, pid: Number(pid), args: fs.readFileSync(`${stem}.txt`, 'utf8').split('\n').slice(0, -1),
          playlist, time: fs.statSync(`${stem}.txt`, { bigint: true }).mtimeNs };
      })
      .sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  }

  /** Waits for the record of a player started after `count` records existed. */
  async nextRecord(count) {
    const records = await waitFor(() => {
      const all = this.playerRecords();
      return all.length > count ? all : null;
    });
    if (!records) throw new Error('no player was started');
    return records[count];
  }

  stderr() {
    try {
      return fs.readFileSync(path.join(this.root, 'stderr.txt'), 'utf8');
    } catch {
      return '';
    }
  }

  /** Lines of a sanitizer report in the helper's standard error (sanitizer builds only). */
  sanitizerReport() {
    const markers = ['ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:'];
    return this.stderr().split('\n').filter((line) => markers.some((marker) => line.includes(marker)));
  }

  /** Ends the helper at once, as a crash would. */
  async kill() {
    if (this.process?.exitCode === null && this.process.signalCode === null) process.kill(-this.process.pid, 'SIGKILL');
    return this.exited;
  }

  /** Stops the helper (SIGTERM, then SIGKILL after 10 s). */
  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return;
    process.kill(-this.process.pid, 'SIGTERM');
    const timer = setTimeout(() => this.kill(), 10000);
    await this.exited;
    clearTimeout(timer);
  }

  async cleanup() {
    await this.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}
