// Test certificates: a CA, leaf certificates it signs for 127.0.0.1, and trusting the CA in the
// NSS database that Chromium reads from $HOME/.pki/nssdb. Uses the openssl and certutil tools.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

const EC_KEY = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];

/**
 * Makes a self-signed CA in `dir`.
 * @param {string} dir
 * @param {string} [name] common name
 * @returns {{cert: string, key: string}} paths of the PEM files
 */
export function makeCa(dir, name = 'Kestrune Test CA') {
  fs.mkdirSync(dir, { recursive: true });
  const cert = path.join(dir, 'ca.crt');
  const key = path.join(dir, 'ca.key');
  run('openssl', ['req', '-x509', ...EC_KEY, '-days', '2', '-subj', `/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', key, '-out', cert]);
  return { cert, key };
}

/**
 * Makes a server certificate signed by `ca`, valid for the given addresses and names. Chromium
 * reads only the subject alternative names and wants serverAuth among the extended key usages.
 * @param {string} dir
 * @param {{cert: string, key: string}} ca
 * @param {{name?: string, ips?: string[], dns?: string[]}} [options] `name` is the file stem
 * @returns {{cert: string, key: string}} paths of the PEM files (the key is not encrypted)
 */
export function makeLeaf(dir, ca, { name = 'server', ips = ['127.0.0.1'], dns = ['localhost'] } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const cert = path.join(dir, `${name}.crt`);
  const key = path.join(dir, `${name}.key`);
  const request = path.join(dir, `${name}.csr`);
  const extensions = path.join(dir, `${name}.ext`);
  const names = [...ips.map((ip) => `IP:${ip}`), ...dns.map((host) => `DNS:${host}`)];
  fs.writeFileSync(extensions, [
    `subjectAltName=${names.join(',')}`,
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
  ].join('\n') + '\n');
  run('openssl', ['req', '-new', ...EC_KEY, '-subj', `/CN=${ips[0] ?? dns[0]}`, '-keyout', key, '-out', request]);
  run('openssl', ['x509', '-req', '-in', request, '-CA', ca.cert, '-CAkey', ca.key,
    '-set_serial', `0x${Date.now().toString(16)}${process.pid.toString(16)}`, '-days', '2',
    '-extfile', extensions, '-out', cert]);
  return { cert, key };
}

/**
 * Trusts `caCert` for servers in the NSS database of `home` (created when missing), as a user
 * does with certutil for Chromium on Linux.
 * @param {string} home
 * @param {string} caCert path of a PEM certificate
 * @param {string} [nickname]
 */
export function trustCa(home, caCert, nickname = 'Kestrune Test CA') {
  const db = path.join(home, '.pki', 'nssdb');
  if (!fs.existsSync(path.join(db, 'cert9.db'))) {
    fs.mkdirSync(db, { recursive: true });
    run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  }
  run('certutil', ['-A', '-d', `sql:${db}`, '-n', nickname, '-t', 'C,,', '-i', caCert]);
}
