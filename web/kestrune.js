// Page kit for Kestrune, the local helper that starts a media player for a web page.
// A dependency-free ES module: connect(), then getinfo() and play() on the connection.

/** The helper's command subprotocol; the helper echoes it. ("mutex" would make it quit.) */
export const SUBPROTOCOL = '42689.2';

/** Where the helper listens, tried in this order by default: TLS first, then plain. */
export const DEFAULT_ENDPOINTS = Object.freeze(['wss://127.0.0.1:8143', 'ws://127.0.0.1:8142']);

/** What went wrong, as the `code` of a KestruneError. */
export const ErrorCode = Object.freeze({
  UNREACHABLE: 'unreachable',
  PERMISSION_DENIED: 'permission-denied',
  NOT_INSTALLED: 'not-installed',
  NO_PLAYABLE_URL: 'no-playable-url',
  PLAYLIST_NOT_WRITTEN: 'playlist-not-written',
  NO_FILES: 'no-files',
  UNSUPPORTED: 'unsupported',
  PLAYER_NOT_STARTED: 'player-not-started',
  FAILED: 'failed',
  TIMEOUT: 'timeout',
  CLOSED: 'closed',
});

// The helper's "return" codes; 0 means the player was started.
const RETURN_CODES = new Map([
  [-1, [ErrorCode.NOT_INSTALLED, 'the player is not installed']],
  [-2, [ErrorCode.NO_PLAYABLE_URL, 'no file has a playable http(s) address']],
  [-3, [ErrorCode.PLAYLIST_NOT_WRITTEN, 'the helper could not write the playlist']],
  [-4, [ErrorCode.NO_FILES, 'the request named no files']],
  [-5, [ErrorCode.UNSUPPORTED, 'the helper does not support this request']],
  [-6, [ErrorCode.PLAYER_NOT_STARTED, 'the player could not be started']],
]);

/**
 * An error a page can act on: `code` is one of ErrorCode.
 * @property {string} code
 * @property {number} [returnCode] the helper's "return" value, when it sent one
 * @property {Object} [reply] the helper's reply, when there was one
 * @property {{url: string, reason: string}[]} [attempts] failed connection attempts (connect only)
 * @property {string} [permission] the browser's loopback-network permission state, when it could be read
 * @property {number} [closeCode] the WebSocket close code (CLOSED only)
 */
export class KestruneError extends Error {
  /**
   * @param {string} code one of ErrorCode
   * @param {string} message
   * @param {Object} [details] returnCode, reply, attempts, permission
   */
  constructor(code, message, details = {}) {
    super(message);
    this.name = 'KestruneError';
    this.code = code;
    Object.assign(this, details);
  }
}

/**
 * @typedef {Object} ConnectOptions
 * @property {string[]} [endpoints] WebSocket URLs tried in order (default DEFAULT_ENDPOINTS)
 * @property {number} [connectTimeout] milliseconds to wait for each endpoint (default 3000)
 * @property {number} [promptTimeout] milliseconds to wait for an endpoint while the browser may be
 *     asking the user whether this page may reach this computer (default 60000)
 * @property {number} [requestTimeout] default milliseconds to wait for a reply (default 10000)
 * @property {number} [playTimeout] default milliseconds to wait for a Play reply, which may wait
 *     for a subtitle download (default 90000)
 */

/**
 * @typedef {Object} PlayerSupport
 * @property {string} player key to pass to play(): "vlc" or "elmedia"
 * @property {string} display_name name to show
 * @property {string[]} [arguments] options the player takes ("fullscreen", "video-on-top", "sub-file")
 */

/**
 * @typedef {Object} Info
 * @property {string} version the helper's version
 * @property {string[]} applications keys of the installed players
 * @property {PlayerSupport[]} support every player the helper knows
 */

/**
 * @typedef {Object} MediaFile
 * @property {string} url absolute http:// or https:// address of the media
 * @property {string} [subFile] address of its subtitle (VLC only)
 */

/**
 * @typedef {Object} PlayOptions
 * @property {boolean} [fullscreen] open in full screen (VLC; helper default false)
 * @property {boolean} [videoOnTop] keep the window on top (VLC; helper default true)
 * @property {number} [timeout] milliseconds to wait for the reply
 */

/**
 * @typedef {Object} PlayResult
 * @property {boolean} [subtitleDownloaded] whether the subtitle arrived (VLC, when one was named)
 * @property {Object} reply the helper's reply
 */

let nextId = 1;

/**
 * Opens a connection to the helper, trying each endpoint in order.
 * Rejects with a KestruneError whose code is PERMISSION_DENIED when the browser blocked this page
 * from reaching loopback addresses, else UNREACHABLE.
 * @param {ConnectOptions} [options]
 * @returns {Promise<KestruneConnection>}
 */
export async function connect(options = {}) {
  const endpoints = options.endpoints ?? DEFAULT_ENDPOINTS;
  const timeouts = { connect: options.connectTimeout ?? 3000, prompt: options.promptTimeout ?? 60000 };
  const attempts = [];
  for (const url of endpoints) {
    try {
      const socket = await openSocket(url, timeouts);
      return new KestruneConnection(socket, url, attempts, options);
    } catch (reason) {
      attempts.push({ url, reason: String(reason?.message ?? reason) });
    }
  }
  // A refused handshake, a blocked request and an absent helper all look alike to a page
  // (close code 1006); only the permission state tells the browser's block apart.
  const permission = await readLoopbackPermission();
  if (permission === 'denied') {
    throw new KestruneError(ErrorCode.PERMISSION_DENIED,
      'The browser does not allow this page to reach programs on this computer',
      { attempts, permission });
  }
  throw new KestruneError(ErrorCode.UNREACHABLE, 'Kestrune is not reachable on this computer',
    { attempts, permission });
}

/** One open WebSocket to the helper; requests on it are answered in the order they were sent. */
export class KestruneConnection {
  #socket;
  #options;
  // Requests sent and not answered yet, oldest first. A request that timed out stays here
  // until its late reply arrives, so that a reply without an id still finds its request.
  #waiting = [];
  #closeInfo = null;

  /**
   * @param {WebSocket} socket an open socket on SUBPROTOCOL
   * @param {string} url the endpoint it was opened on, as given to connect()
   * @param {{url: string, reason: string}[]} attempts endpoints that failed before this one
   * @param {ConnectOptions} options
   */
  constructor(socket, url, attempts, options) {
    this.#socket = socket;
    this.#options = options;
    /** @type {string} the endpoint this connection uses, as given to connect() */
    this.url = url;
    /** @type {string} the subprotocol the helper chose */
    this.protocol = socket.protocol;
    /** @type {boolean} true over TLS */
    this.secure = this.url.startsWith('wss:');
    /** @type {{url: string, reason: string}[]} endpoints tried before this one, and why they failed */
    this.attempts = attempts;
    /** @type {Promise<{code: number, reason: string}>} settles when the socket closes */
    this.closed = new Promise((resolve) => {
      socket.addEventListener('close', (event) => {
        this.#closeInfo = { code: event.code, reason: event.reason };
        this.#rejectWaiting();
        resolve(this.#closeInfo);
      });
    });
    socket.addEventListener('message', (event) => this.#receive(event.data));
  }

  /**
   * Asks which players are installed.
   * @param {{timeout?: number}} [options]
   * @returns {Promise<Info>}
   */
  async getinfo(options = {}) {
    const reply = await this.request({ action: 'Getinfo' }, options);
    return { version: reply.version, applications: reply.applications ?? [], support: reply.support ?? [] };
  }

  /**
   * Starts a player on a list of media, in playing order. Rejects with a KestruneError whose
   * code tells why the player was not started (NOT_INSTALLED, NO_PLAYABLE_URL, ...).
   * @param {string} application "vlc", "elmedia" or "potplayer"
   * @param {(MediaFile|string)[]} files media in playing order; a string is a url
   * @param {PlayOptions} [options]
   * @returns {Promise<PlayResult>}
   */
  async play(application, files, options = {}) {
    const windowOptions = [];
    // The helper reads an entry that has "video-on-top" for that member only: one entry each.
    if (options.fullscreen !== undefined) windowOptions.push({ fullscreen: !!options.fullscreen });
    if (options.videoOnTop !== undefined) windowOptions.push({ 'video-on-top': !!options.videoOnTop });
    const params = { files: files.map(toFileEntry) };
    if (windowOptions.length) params.arguments = windowOptions;
    const timeout = options.timeout ?? this.#options.playTimeout ?? 90000;
    const reply = await this.request({ action: 'Play', application, params }, { timeout });
    return { subtitleDownloaded: reply.download_subfile_result, reply };
  }

  /**
   * Sends one command object (its "id" is replaced by one of the kit's) and waits for its reply.
   * Rejects when the reply's "return" is not 0, on time-out and when the connection closes.
   * @param {Object} message
   * @param {{timeout?: number}} [options]
   * @returns {Promise<Object>} the reply
   */
  request(message, options = {}) {
    if (this.#closeInfo || this.#socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(this.#closedError());
    }
    const timeout = options.timeout ?? this.#options.requestTimeout ?? 10000;
    const id = nextId++;
    return new Promise((resolve, reject) => {
      const entry = { id, resolve, reject, settled: false, timer: 0 };
      entry.timer = setTimeout(() => settle(entry, null,
        new KestruneError(ErrorCode.TIMEOUT, `No reply within ${timeout} ms`)), timeout);
      this.#waiting.push(entry);
      this.#socket.send(JSON.stringify({ ...message, id }));
    });
  }

  /** Closes the connection; requests still waiting are rejected with CLOSED. */
  close() {
    this.#socket.close(1000);
  }

  #receive(data) {
    if (typeof data !== 'string') return;
    let reply;
    try {
      reply = JSON.parse(data);
    } catch {
      return;
    }
    if (reply === null || typeof reply !== 'object') return;
    let entry;
    if (Object.hasOwn(reply, 'id')) {
      const index = this.#waiting.findIndex((waiting) => waiting.id === reply.id);
      if (index < 0) return;
      [entry] = this.#waiting.splice(index, 1);
    } else {
      // Only the Unsupport reply carries no id; it answers the oldest request still waiting.
      entry = this.#waiting.shift();
      if (!entry) return;
    }
    settle(entry, reply, replyError(reply));
  }

  #rejectWaiting() {
    const waiting = this.#waiting;
    this.#waiting = [];
    for (const entry of waiting) settle(entry, null, this.#closedError());
  }

  #closedError() {
    const code = this.#closeInfo?.code;
    return new KestruneError(ErrorCode.CLOSED,
      code ? `The connection to Kestrune closed (code ${code})` : 'The connection to Kestrune is closed',
      { closeCode: code });
  }
}

function settle(entry, reply, error) {
  if (entry.settled) return;
  entry.settled = true;
  clearTimeout(entry.timer);
  if (error) entry.reject(error);
  else entry.resolve(reply);
}

function replyError(reply) {
  const returnCode = reply.return;
  if (reply.Text === 'Unsupport' || returnCode === -5) {
    return new KestruneError(ErrorCode.UNSUPPORTED, 'The helper does not support this request',
      { returnCode: -5, reply });
  }
  if (returnCode === undefined || returnCode === 0) return null;
  const [code, message] = RETURN_CODES.get(returnCode) ?? [ErrorCode.FAILED, `the helper answered ${returnCode}`];
  return new KestruneError(code, message[0].toUpperCase() + message.slice(1), { returnCode, reply });
}

function toFileEntry(file) {
  if (typeof file === 'string') return { url: file };
  const entry = { url: file.url };
  const subFile = file.subFile ?? file['sub-file'];
  if (subFile) entry['sub-file'] = subFile;
  return entry;
}

function openSocket(url, timeouts) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocket(url, SUBPROTOCOL);
    } catch (error) {
      reject(error);
      return;
    }
    const started = Date.now();
    // A browser that asks the user first holds the connection until they answer: past the
    // connect time-out, keep waiting while that question may still be open.
    const check = async () => {
      const waited = Date.now() - started;
      const asked = waited < timeouts.prompt && await userMayBeAsked();
      if (socket.readyState !== WebSocket.CONNECTING) return;
      if (asked) {
        timer = setTimeout(check, Math.min(1000, timeouts.prompt - waited));
        return;
      }
      socket.close();
      reject(new Error(`no answer within ${Date.now() - started} ms`));
    };
    let timer = setTimeout(check, timeouts.connect);
    socket.addEventListener('open', () => {
      clearTimeout(timer);
      if (socket.protocol !== SUBPROTOCOL) {
        socket.close(1000);
        reject(new Error(`the server chose the subprotocol "${socket.protocol}"`));
        return;
      }
      resolve(socket);
    });
    socket.addEventListener('close', (event) => {
      clearTimeout(timer);
      reject(new Error(`closed before opening (code ${event.code})`));
    });
  });
}

// Browsers ask only for pages that are not on this computer themselves.
async function userMayBeAsked() {
  const host = globalThis.location?.hostname ?? '';
  const local = host === '' || host === 'localhost' || host.endsWith('.localhost') ||
    host === '[::1]' || host.startsWith('127.');
  return !local && (await readLoopbackPermission()) === 'prompt';
}

// The state of the browser's permission to reach loopback addresses, where the browser has one.
async function readLoopbackPermission() {
  if (!globalThis.navigator?.permissions?.query) return undefined;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // This browser does not know the name; try the older one.
    }
  }
  return undefined;
}
