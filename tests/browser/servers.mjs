// Local web servers for the browser tests: the pages (the kit, the demo, the test page) over http
// or https on a loopback port, subtitle files for Play, and listeners that never answer.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.srt': 'application/x-subrip', '.css': 'text/css' };

export const SUBTITLE = '1\n00:00:01,000 --> 00:00:04,000\nHello from the test\n';

/**
 * A web server on 127.0.0.1 that serves files from `roots` (the first that has the path wins) and
 * a few fixed routes: /subtitles/first.srt (a small subtitle), /subtitles/stall.srt (headers and
 * a few bytes, then silence until release() is called) and /release (calls release()).
 */
export class PageServer {
  /**
   * @param {{roots: string[], tls?: {cert: string, key: string}, port?: number}} options
   */
  constructor({ roots, tls, port = 0 }) {
    this.roots = roots.map((root) => path.resolve(root));
    this.tls = tls;
    this.port = port;
    this.releases = [];
    const handler = (request, response) => this.#handle(request, response);
    this.server = tls
      ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler)
      : http.createServer(handler);
    this.sockets = new Set();
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.once('close', () => this.sockets.delete(socket));
    });
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  /** The full URL of a path on this server. */
  url(pathname) {
    return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}${pathname}`;
  }

  /** Lets every stalled subtitle end (short: fewer bytes than announced). */
  release() {
    for (const release of this.releases.splice(0)) release();
  }

  async close() {
    this.release();
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  #handle(request, response) {
    const pathname = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    if (pathname === '/subtitles/first.srt') {
      response.writeHead(200, { 'Content-Type': TYPES['.srt'], 'Content-Length': Buffer.byteLength(SUBTITLE) });
      response.end(SUBTITLE);
      return;
    }
    if (pathname === '/release') {
      this.release();
      response.writeHead(204);
      response.end();
      return;
    }
    if (pathname === '/subtitles/stall.srt') {
      response.writeHead(200, { 'Content-Type': TYPES['.srt'], 'Content-Length': 1000 });
      response.write('1\n00:0');
      this.releases.push(() => response.destroy());
      return;
    }
    const file = this.#find(pathname);
    if (!file) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not here');
      return;
    }
    const body = fs.readFileSync(file);
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Length': body.length, 'Cache-Control': 'no-store' });
    response.end(body);
  }

  #find(pathname) {
    for (const root of this.roots) {
      const file = path.join(root, path.normalize(pathname === '/' ? '/index.html' : pathname));
      if (file.startsWith(root + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) return file;
    }
    return null;
  }
}

/** A loopback TCP listener that accepts connections and never answers: a hung helper. */
export async function silentListener() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}
