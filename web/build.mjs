// Builds the page into one folder that the program embeds: index.html, the script bundle and
// the stylesheet under assets/, the two images and the region flags.
//   node build.mjs [--out DIR]     (DIR defaults to dist/ beside this file)
import * as esbuild from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { avatar_png, brand_png } from './src/images.mjs';
import { FLAG_CODES } from './src/util.js';

const here = dirname(fileURLToPath(import.meta.url));
const out_at = process.argv.indexOf('--out');
const out = resolve(out_at > 0 ? process.argv[out_at + 1] : join(here, 'dist'));

const OTHER_FLAG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 640 480">' +
  '<path fill="#e5e5ea" d="M0 0h640v480H0z"/>' +
  '<circle cx="320" cy="240" r="150" fill="#aeaeb2"/></svg>\n';

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
mkdirSync(join(out, 'flags'), { recursive: true });

const result = await esbuild.build({
  entryPoints: { index: join(here, 'src', 'main.js') },
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  outdir: join(out, 'assets'),
  entryNames: '[name]-[hash]',
  metafile: true,
  logLevel: 'warning',
});
const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
const script = outputs.find((p) => p.endsWith('.js'));
const style = outputs.find((p) => p.endsWith('.css'));
if (!script || !style) throw new Error('the bundle lacks its script or its stylesheet');

const page = readFileSync(join(here, 'src', 'index.html'), 'utf8')
  .replace('{{script}}', `/assets/${script}`)
  .replace('{{style}}', `/assets/${style}`);
writeFileSync(join(out, 'index.html'), page);

writeFileSync(join(out, 'brand.png'), brand_png());
writeFileSync(join(out, 'avatar-default.png'), avatar_png());

const flags = join(here, 'node_modules', 'flag-icons', 'flags', '4x3');
for (const code of FLAG_CODES) {
  copyFileSync(join(flags, `${code}.svg`), join(out, 'flags', `${code}.svg`));
}
writeFileSync(join(out, 'flags', 'other.svg'), OTHER_FLAG);
