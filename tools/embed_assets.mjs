// Build step: turns the page build (dist/) and the config texts into C++ sources
// that the executables link: a brotli blob, its table and the script hashes.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [mode, inDir, outDir] = [process.argv[2], resolve(process.argv[3] ?? ""), resolve(process.argv[4] ?? "")];
if ((mode !== "assets" && mode !== "config") || !process.argv[4]) {
  console.error("usage: embed_assets.mjs assets DIST OUT | embed_assets.mjs config CONFIG OUT");
  process.exit(2);
}
mkdirSync(join(outDir, "generated"), { recursive: true });

function walk(dir) {
  return readdirSync(dir).sort().flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

const cxx = (text) => JSON.stringify(text); // JSON string escapes are valid C++ for these texts
const sha256 = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

// The model pins: exactly "model" then "tokenizer", each digest 64 lower-case
// hex digits, or the unpinned form (repository and both digests empty).
function checkPrivacyPins(text) {
  const pins = JSON.parse(text);
  const fail = (why) => {
    console.error(`config/privacy-model.json: ${why}`);
    process.exit(1);
  };
  if (typeof pins.repository !== "string" || !/^[0-9a-f]{40}$/.test(pins.revision ?? "")) fail("repository or revision");
  if (!Array.isArray(pins.labels) || !Array.isArray(pins.notices)) fail("labels and notices must be lists");
  const files = pins.files;
  if (!Array.isArray(files) || files.length !== 2) fail("files must be exactly model and tokenizer");
  const unpinned = pins.repository === "" && files.every((file) => file.sha256 === "");
  ["model", "tokenizer"].forEach((name, i) => {
    const file = files[i];
    if (file.name !== name) fail(`file ${i} must be ${name}`);
    if (typeof file.hubPath !== "string" || file.hubPath === "") fail(`${name} needs a hub path`);
    if (!Number.isSafeInteger(file.size) || file.size <= 0) fail(`${name} needs a positive size`);
    if (!unpinned && (pins.repository === "" || !/^[0-9a-f]{64}$/.test(file.sha256))) fail(`${name} digest`);
  });
}

if (mode === "config") {
  const text = (name) => readFileSync(join(inDir, name), "utf8");
  checkPrivacyPins(text("privacy-model.json"));
  writeFileSync(
    join(outDir, "generated", "embedded_config.h"),
    `// Generated from config/; do not edit.
#pragma once
#include <string_view>
namespace lib::generated {
inline constexpr std::string_view kDeploymentJson = ${cxx(text("deployment.json"))};
inline constexpr std::string_view kHelpLinksJson = ${cxx(text("help-links.json"))};
inline constexpr std::string_view kPrivacyModelJson = ${cxx(text("privacy-model.json"))};
}
`,
  );
  process.exit(0);
}

const distDir = inDir;
const files = walk(distDir);
const chunks = [];
const entries = [];
const scriptHashes = new Set();
const inlineHashes = [];
let offset = 0;
for (const file of files) {
  const path = "/" + relative(distDir, file).split(sep).join("/");
  const bytes = readFileSync(file);
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 9, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  entries.push(`    {${cxx(path)}, ${offset}u, ${packed.length}u, ${bytes.length}u},`);
  chunks.push(packed);
  offset += packed.length;
  if (path.endsWith(".js") || path.endsWith(".mjs")) scriptHashes.add(sha256(bytes));
  if (path.endsWith(".html")) {
    const html = bytes.toString("utf8");
    for (const match of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
      inlineHashes.push(`    {${cxx(path)}, ${cxx(sha256(Buffer.from(match[1], "utf8")))}},`);
    }
  }
}

const blobPath = join(outDir, "embedded_assets.bin");
writeFileSync(blobPath, Buffer.concat(chunks));
writeFileSync(
  join(outDir, "embedded_assets.S"),
  `    .section .rodata\n    .balign 16\n    .global korvel_asset_blob\nkorvel_asset_blob:\n    .incbin ${cxx(blobPath)}\n    .byte 0\n    .section .note.GNU-stack,"",@progbits\n`,
);

const hashes = [...scriptHashes].map((h) => `    ${cxx(h)},`);
writeFileSync(
  join(outDir, "embedded_assets.cpp"),
  `// Generated from the page build; do not edit.
#include "lib/context.h"

extern "C" const unsigned char korvel_asset_blob[];

namespace lib {
namespace {
const EmbeddedAsset kAssets[] = {
${entries.join("\n")}
};
const std::string_view kScriptHashes[] = {
${hashes.join("\n") || '    ""'}
};
const InlineScriptHash kInlineHashes[] = {
${inlineHashes.join("\n") || '    {"", ""}'}
};
} // namespace

AssetDescription embedded_assets()
{
    return AssetDescription{
        std::span<const EmbeddedAsset>(kAssets),
        korvel_asset_blob,
        std::span<const std::string_view>(kScriptHashes, ${hashes.length}u),
        std::span<const InlineScriptHash>(kInlineHashes, ${inlineHashes.length}u),
    };
}
} // namespace lib
`,
);

console.log(`embedded ${entries.length} assets, ${offset} compressed bytes, ${scriptHashes.size} script hashes`);
