// Releases as the release process makes them, for the tests that update
// against a release server of their own: a CA and a server certificate for
// localhost and 127.0.0.1 (openssl), and a bundle folder packed as a gzip tar
// with its minisign signature (a key pair without a password, made here).
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import os from 'node:os';
import path from 'node:path';

// This machine's entry in a manifest's "platforms" table.
export const PLATFORM = `linux-${{ x64: 'x86_64', arm64: 'aarch64' }[os.arch()] ?? os.arch()}`;

const runIn = (work) => (program, args) =>
  execFileSync(program, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });

// Writes ca.pem, server.key and server.pem into `work`.
export function makeCertificates(work) {
  const run = runIn(work);
  const key = (out) => run('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-out', out]);
  writeFileSync(path.join(work, 'ext.cnf'), 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n');
  key('ca.key');
  run('openssl', ['req', '-x509', '-new', '-key', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Release test CA']);
  key('server.key');
  run('openssl', ['req', '-new', '-key', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
}

// A bundle whose bin/zarvel is a script printing `version`, packed and
// signed with the trusted comment the release script writes; the key pair is
// release.pub / release.key in `work`. `filler` bytes of noise make it larger;
// `program` stands for the script.
export function makeSignedPackage(work, version, { filler = 0, program = `#!/bin/sh\necho ${version}\n` } = {}) {
  const run = runIn(work);
  run('minisign', ['-G', '-W', '-f', '-p', 'release.pub', '-s', 'release.key']);
  const bin = path.join(work, 'Zarvel', 'bin');
  mkdirSync(bin, { recursive: true });
  if (filler > 0) {
    // Bytes that do not compress, for a package that takes a while to arrive.
    mkdirSync(path.join(work, 'Zarvel', 'licencas'), { recursive: true });
    writeFileSync(path.join(work, 'Zarvel', 'licencas', 'filler'), randomBytes(filler));
  }
  writeFileSync(path.join(work, 'Zarvel', 'zarvel-bundle'), `zarvel-bundle 1\nversion ${version}\n`);
  writeFileSync(path.join(bin, 'zarvel'), program);
  chmodSync(path.join(bin, 'zarvel'), 0o755);
  run('tar', ['-czf', 'zarvel.tar.gz', 'Zarvel']);
  run('minisign', ['-S', '-s', 'release.key', '-m', 'zarvel.tar.gz', '-x', 'zarvel.tar.gz.minisig',
    '-t', `zarvel ${version} ${PLATFORM}`]);
  return {
    package: readFileSync(path.join(work, 'zarvel.tar.gz')),
    signature: readFileSync(path.join(work, 'zarvel.tar.gz.minisig')),
    publicKey: readFileSync(path.join(work, 'release.pub'), 'utf8'),
    publicKeyFile: path.join(work, 'release.pub'),
  };
}

// An HTTPS server on 127.0.0.1 with the certificate of makeCertificates.
// `answer(req, res, origin)` answers a request, or returns false for a 404.
// Resolves to { origin, close() }.
export async function serveHttps(work, answer) {
  let origin;
  const server = createServer({
    key: readFileSync(path.join(work, 'server.key')),
    cert: readFileSync(path.join(work, 'server.pem')),
  }, (req, res) => {
    if (answer(req, res, origin) === false) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `https://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
