// Stages the deployed web root: every file under app/ plus the browser libraries taken from npm.
// Usage: node tools/stage-web.mjs <repo root> <web root out>
import fs from 'node:fs';
import path from 'node:path';

const [root, out] = process.argv.slice(2);
if (!root || !out) {
  console.error('usage: stage-web.mjs <repo root> <out dir>');
  process.exit(2);
}
const nm = path.join(root, 'node_modules');
const tmp = out + '.tmp';
fs.rmSync(tmp, { recursive: true, force: true });
fs.mkdirSync(tmp, { recursive: true });

function copyTree(from, to) {
  for (const ent of fs.readdirSync(from, { withFileTypes: true })) {
    if (ent.name.startsWith('.')) continue;  // editor and OS droppings never ship
    const src = path.join(from, ent.name);
    const dst = path.join(to, ent.name);
    if (ent.isDirectory()) {
      fs.mkdirSync(dst, { recursive: true });
      copyTree(src, dst);
    } else if (ent.isFile()) {
      fs.copyFileSync(src, dst);
    }
  }
}

function put(rel, text) {
  const dst = path.join(tmp, rel);
  fs.mkdirSync(path.dirname(dst), { recursive: true });
  fs.writeFileSync(dst, text);
}

function need(file) {
  if (!fs.existsSync(file)) {
    console.error(`stage-web: missing ${file} (run scripts/setup.sh to install the npm packages)`);
    process.exit(1);
  }
  return file;
}

// Source maps are not shipped, so their trailing references are dropped to avoid pointless 404s.
const noMap = (s) => s.replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, '\n');

copyTree(path.join(root, 'app'), tmp);

const js = (p) => noMap(fs.readFileSync(need(path.join(nm, p)), 'utf8'));
put('vendor/preact/preact.module.js', js('preact/dist/preact.module.js'));
// Browsers cannot resolve the bare "preact" specifier without an import map (an inline script),
// so the hooks module is pointed at its sibling file instead.
put('vendor/preact/hooks.module.js',
    js('preact/hooks/dist/hooks.module.js').replace(/from\s*(["'])preact\1/g, 'from"./preact.module.js"'));
put('vendor/htm/htm.module.js', js('htm/dist/htm.module.js'));
put('vendor/chart.js/chart.umd.js', js('chart.js/dist/chart.umd.js'));

const fonts = { 'dm-sans': [400, 500, 700], syne: [600, 700, 800], 'jetbrains-mono': [400, 500] };
for (const [family, weights] of Object.entries(fonts)) {
  const pkg = path.join(nm, '@fontsource', family);
  for (const w of weights) {
    const css = fs.readFileSync(need(path.join(pkg, `latin-${w}.css`)), 'utf8');
    put(`vendor/fonts/${family}/latin-${w}.css`, css);
    for (const m of css.matchAll(/url\(\.\/files\/([^)]+)\)/g)) {
      const file = m[1];
      const dst = path.join(tmp, 'vendor/fonts', family, 'files', file);
      fs.mkdirSync(path.dirname(dst), { recursive: true });
      fs.copyFileSync(need(path.join(pkg, 'files', file)), dst);
    }
  }
}

fs.rmSync(out, { recursive: true, force: true });
fs.renameSync(tmp, out);
