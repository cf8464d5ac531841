// Clips for the page's end-to-end tests, generated with the real ffmpeg
// (lavfi sources) into a fresh temporary folder.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// One clip: `name` in `dir`, `seconds` long, from a lavfi `source` at `rate`
// frames per second, encoded with `codec` args (H.264 4:2:0 unless told).
export function makeClip(dir, name, {
  source = 'testsrc2', size = '320x240', rate = '30', seconds = 2,
  codec = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
} = {}) {
  const file = path.join(dir, name);
  const input = source.startsWith('color=')
    ? `${source}:s=${size}:d=${seconds}`
    : `${source}=s=${size}:d=${seconds}`;
  // The rate as an output option: lavfi sources read "120000/1001" as 120.
  execFileSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', input,
    '-r', rate, ...codec, '-an', file]);
  return file;
}

// ProRes 4:2:2 10-bit, which ffmpeg reads and the browser cannot decode.
export const PRORES = ['-c:v', 'prores_ks', '-profile:v', '2', '-pix_fmt', 'yuv422p10le'];

// A temporary folder removed by `cleanup`.
export function tempFolder(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, sub(name) { const d = path.join(dir, name); mkdirSync(d, { recursive: true }); return d; },
    cleanup() { rmSync(dir, { recursive: true, force: true }); } };
}
