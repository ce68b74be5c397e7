// Generates the licence notices shown by the window's notices dialog: every npm
// package with a module in the page bundle, and the Debian packages of the
// libraries the host links, each with its version and licence text.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, sep } from "node:path";
import type { Plugin } from "vite";

export const NOTICES_FILE = "notices/third-party-notices.json";

// The Debian packages whose shared libraries the host executable links
// directly (its NEEDED entries), and libcurl's and libsecret's, which it opens
// on first use; the window test checks the list against the built executable.
export const HOST_DEBIAN_PACKAGES = [
  "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libqt6webchannel6", "libqt6dbus6",
  "libqt6webenginecore6", "libqt6webenginewidgets6",
  "libcurl4", "libsecret-1-0", "libsodium23", "libglib2.0-0", "libbrotli1", "libssl3", "libidn2-0", "libicu72", "zlib1g", "libunwind8", "libdw1",
  "libstdc++6", "libgcc-s1", "libc6",
];

export interface NoticeEntry {
  name: string;
  version: string;
  licence: string;
  origin: "npm" | "debian";
  /** Index into `texts`: packages that ship the same text share it. */
  text: number;
}

export interface Notices {
  packages: NoticeEntry[];
  texts: string[];
}

const LICENCE_FILE = /^(licen[cs]e|copying|notice)(\.|-|$)/i;

/** The package folder that holds a bundled module: the last node_modules segment of its path. */
export function packageFolderOf(moduleId: string): string | null {
  const path = moduleId.replace(/^\0/, "").split("?")[0]!;
  const marker = `${sep}node_modules${sep}`;
  const at = path.lastIndexOf(marker);
  if (at < 0) return null;
  const rest = path.slice(at + marker.length).split(sep);
  const depth = rest[0]?.startsWith("@") ? 2 : 1;
  if (rest.length <= depth) return null;
  return path.slice(0, at + marker.length) + rest.slice(0, depth).join(sep);
}

function licenceName(manifest: Record<string, unknown>): string {
  const licence = manifest.license ?? manifest.licenses;
  if (typeof licence === "string") return licence;
  const named = (value: unknown) => (typeof value === "object" && value !== null && typeof (value as { type?: unknown }).type === "string" ? (value as { type: string }).type : null);
  if (Array.isArray(licence)) return licence.map(named).filter(Boolean).join(" OR ") || "see the licence text";
  return named(licence) ?? "see the licence text";
}

function licenceText(folder: string, licence: string): string {
  const files = readdirSync(folder).filter((name) => LICENCE_FILE.test(name)).sort();
  const texts = files.map((name) => readFileSync(join(folder, name), "utf8").trim()).filter((text) => text !== "");
  if (texts.length > 0) return texts.join("\n\n");
  return `This package ships no licence file; its package manifest names the licence ${licence}.`;
}

/** The npm packages of the given bundled module ids, by name and version. */
export function npmNotices(moduleIds: Iterable<string>): { name: string; version: string; licence: string; text: string }[] {
  const folders = new Set<string>();
  for (const id of moduleIds) {
    let folder = packageFolderOf(id);
    // A module deeper in a package (its own package.json for "type" only) belongs to the package above it.
    while (folder && !hasNamedManifest(folder)) folder = packageFolderOf(dirname(folder));
    if (folder) folders.add(folder);
  }
  const seen = new Map<string, { name: string; version: string; licence: string; text: string }>();
  for (const folder of folders) {
    const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8")) as Record<string, unknown>;
    const name = String(manifest.name);
    const version = String(manifest.version ?? "");
    const licence = licenceName(manifest);
    seen.set(`${name}@${version}`, { name, version, licence, text: licenceText(folder, licence) });
  }
  return [...seen.values()];
}

function hasNamedManifest(folder: string): boolean {
  const file = join(folder, "package.json");
  if (!existsSync(file)) return false;
  try {
    return typeof (JSON.parse(readFileSync(file, "utf8")) as { name?: unknown }).name === "string";
  } catch {
    return false;
  }
}

/** The licence names a Debian copyright file gives in its "License:" fields, in order of first mention. */
export function debianLicenceNames(copyright: string): string {
  const names: string[] = [];
  for (const match of copyright.matchAll(/^License:[ \t]*(\S[^\n]*)$/gm)) {
    const name = match[1]!.trim();
    if (!names.includes(name)) names.push(name);
  }
  return names.length > 0 ? names.join("; ") : "see the copyright text";
}

export function debianNotices(packages: readonly string[] = HOST_DEBIAN_PACKAGES): { name: string; version: string; licence: string; text: string }[] {
  return packages.map((name) => {
    let version: string;
    try {
      version = execFileSync("dpkg-query", ["-W", "-f=${Version}", name], { encoding: "utf8" }).trim();
    } catch {
      throw new Error(`The Debian package ${name} is not installed: run tools/install_deps.sh.`);
    }
    const file = `/usr/share/doc/${name}/copyright`;
    if (!existsSync(file)) throw new Error(`${file} is missing, so the notices of ${name} cannot be written.`);
    const text = readFileSync(file, "utf8").trim();
    return { name, version, licence: debianLicenceNames(text), text };
  });
}

/** One record of both lists, texts shared, packages in name order within each origin. */
export function buildNotices(
  npm: { name: string; version: string; licence: string; text: string }[],
  debian: { name: string; version: string; licence: string; text: string }[],
): Notices {
  const texts: string[] = [];
  const index = new Map<string, number>();
  const entry = (origin: NoticeEntry["origin"]) => (item: { name: string; version: string; licence: string; text: string }): NoticeEntry => {
    let at = index.get(item.text);
    if (at === undefined) {
      at = texts.push(item.text) - 1;
      index.set(item.text, at);
    }
    return { name: item.name, version: item.version, licence: item.licence, origin, text: at };
  };
  const byName = (a: { name: string }, b: { name: string }) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return { packages: [...[...npm].sort(byName).map(entry("npm")), ...[...debian].sort(byName).map(entry("debian"))], texts };
}

// Workers are bundled on their own, before the page's bundle is written; their
// modules ship with the page too.
const workerModuleIds = new Set<string>();

/** For the worker builds: remembers the modules each worker bundle holds. */
export function workerNoticeModules(): Plugin {
  return {
    name: "korvel-worker-notice-modules",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const output of Object.values(bundle)) if (output.type === "chunk") for (const id of output.moduleIds) workerModuleIds.add(id);
    },
  };
}

export function thirdPartyNotices(): Plugin {
  return {
    name: "korvel-third-party-notices",
    apply: "build",
    generateBundle(_options, bundle) {
      const ids: string[] = [...workerModuleIds];
      for (const output of Object.values(bundle)) if (output.type === "chunk") ids.push(...output.moduleIds);
      const notices = buildNotices(npmNotices(ids), debianNotices());
      this.emitFile({ type: "asset", fileName: NOTICES_FILE, source: JSON.stringify(notices) });
    },
  };
}
