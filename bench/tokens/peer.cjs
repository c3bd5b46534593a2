// Counts the corpus with @dqbd/tiktoken (the WASM build of tiktoken), r50k_base.
// node peer.cjs NPM_DIR CORPUS
const path = require("path");
const fs = require("fs");
const { get_encoding } = require(path.join(process.argv[2], "node_modules", "@dqbd", "tiktoken"));

const text = fs.readFileSync(process.argv[3], "utf8");
const bytes = Buffer.byteLength(text, "utf8");
const enc = get_encoding("r50k_base");
let best = Infinity;
let tokens = 0;
for (let run = 0; run < 3; ++run) {
  const start = process.hrtime.bigint();
  tokens = enc.encode_ordinary(text).length;
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
enc.free();
console.log(`peer: ${tokens} tokens, ${(bytes / 1e6).toFixed(2)} MB in ${best.toFixed(3)} s, ${(bytes / 1e6 / best).toFixed(2)} MB/s`);
