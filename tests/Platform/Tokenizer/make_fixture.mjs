// Produces the reference token counts the tokenizer tests compare against.
// Run once with the npm package "tiktoken" (1.0.22) installed: node make_fixture.mjs > token_counts.json
import { get_encoding } from "tiktoken";

const enc = get_encoding("r50k_base");
const texts = [
  "",
  "hello",
  "Hello, world!",
  "The quick brown fox jumps over the lazy dog.",
  "  leading and trailing spaces  ",
  "tabs\tand\nnewlines\r\nand CRLF\r\n",
  "multiple   spaces    between     words",
  "line one\n\n\nline two\n \n",
  "don't can't won't I'll we've they're she'd I'm it's",
  "DON'T CAN'T I'LL WE'VE 'S 'T 'RE",
  "''s '''t 'x a'b ?'s",
  "1234567890 3.14159 1,000,000 2024-01-01",
  "x=1; y = x+2; // comment",
  "int main(int argc, char** argv) {\n    return 0;\n}\n",
  "def f(x):\n\treturn [i**2 for i in range(x) if i % 2 == 0]\n",
  "<|endoftext|> is just text here",
  "https://example.com/path?query=1&b=2#frag",
  "你好，世界！这是一个测试。",
  "人工智能是计算机科学的一个分支，它企图了解智能的实质。",
  "日本語のテキストとカタカナ、ひらがな。",
  "한국어 텍스트도 포함합니다.",
  "Привет, мир! Это тест.",
  "Ελληνικά γράμματα και αριθμοί ١٢٣ ٤٥٦",
  "नमस्ते दुनिया, यह एक परीक्षण है।",
  "สวัสดีชาวโลก",
  "emoji 😀😃😄 family 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 skin 👍🏽",
  "mixed 中文English混合123数字😀",
  "non\u00a0breaking\u3000ideographic\u2003em space",
  "zero\u200bwidth\u200djoiner",
  "combining e\u0301 a\u0308 n\u0303",
  "ℕ ℤ ℚ ℝ ½ ¾ Ⅻ ⅷ ①②③",
  "\u0085next line\u2028line sep\u2029para sep",
  "\u0000\u0001\u0007 control \u007f chars",
  "a".repeat(3000),
  "ab".repeat(1500) + " " + "xyz".repeat(700),
  "9".repeat(2000),
  "中".repeat(1500),
  "测试文本".repeat(400),
  "😀".repeat(500),
  " ".repeat(1000) + "x",
  "\n".repeat(500),
  "!@#$%^&*()_+-=[]{}|;:,.<>/?`~".repeat(40),
];

// Letters and numbers added in Unicode 15.0 and 16.0: tables older than the reference tokenizer's
// read them as "other", which splits differently before a contraction and after a space.
const newLetters = [
  0x1c89, 0xa7cb, 0x105c0, 0x10d4a, 0x11380, 0x11bc0, 0x11f04, 0x13460, 0x16100, 0x16d40, 0x1e4d0,
  0x1e5d0, 0x2ebf0, 0x31350,
];
const newNumbers = [0x10d40, 0x11bf0, 0x11f50, 0x16130, 0x16d70, 0x1ccf0, 0x1e4f0];
for (const c of newLetters) {
  const l = String.fromCodePoint(c);
  texts.push(l + "'s", "x" + l + "'s", l + l + "'ll " + l, " " + l + " " + l + "a'd", "1" + l + "!" + l);
}
for (const c of newNumbers) {
  const n = String.fromCodePoint(c);
  texts.push(n + "'s", "7" + n + "'t", " " + n + n + " x" + n, "a" + n + "b");
}
texts.push(newLetters.map((c) => String.fromCodePoint(c)).join("") + "'ve " +
  newNumbers.map((c) => String.fromCodePoint(c)).join(""));

// Deterministic random texts from a pool that exercises every branch of the splitter.
const pool = [
  "a", "b", "z", "Q", "é", "ß", "ж", "λ", "中", "文", "の", "한", "ب", "ह", "ि", "\u0301",
  "0", "7", "٣", "½", "Ⅻ", " ", " ", " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000",
  "'", "'s", "'ll", "'ve", "'re", "'d", "'m", "'t", "'S", ".", ",", "!", "?", "-", "_", "(", ")", "{", "}",
  "\"", "/", "\\", "#", "😀", "👍🏽", "👨‍👩‍👧", "🇯🇵", "\u200d", "the", " the", " and", "ing", "tion",
];
let seed = 12345;
function rnd(n) { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; }
for (let i = 0; i < 150; ++i) {
  const len = 1 + rnd(i < 120 ? 40 : 400);
  let s = "";
  for (let j = 0; j < len; ++j) s += pool[rnd(pool.length)];
  texts.push(s);
}

const cases = texts.map((text) => ({ text, count: enc.encode_ordinary(text).length }));
process.stdout.write(JSON.stringify(cases, null, 0).replace(/\},\{/g, "},\n{") + "\n");
enc.free();
