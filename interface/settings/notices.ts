import { fetchAssetText } from "../editor/spell";

// The licence notices the page build writes among its assets
// (tools/thirdPartyNotices.ts), read when the notices dialog first opens.

export const NOTICES_PATH = "/notices/third-party-notices.json";

export interface NoticePackage {
  name: string;
  version: string;
  licence: string;
  origin: "npm" | "debian";
  text: string;
}

/** The packages with their texts; refuses a file that is not the build's record. */
export function readNotices(json: string): NoticePackage[] {
  const record = JSON.parse(json) as { packages?: unknown; texts?: unknown };
  if (!Array.isArray(record.packages) || !Array.isArray(record.texts)) throw new Error("The licence notices are damaged.");
  const texts = record.texts as unknown[];
  return record.packages.map((entry: unknown) => {
    const item = entry as Record<string, unknown>;
    const text = typeof item.text === "number" ? texts[item.text] : undefined;
    if (typeof item.name !== "string" || typeof item.version !== "string" || typeof item.licence !== "string" || typeof text !== "string")
      throw new Error("The licence notices are damaged.");
    return { name: item.name, version: item.version, licence: item.licence, origin: item.origin === "debian" ? "debian" : "npm", text };
  });
}

let loaded: Promise<NoticePackage[]> | null = null;

export function loadNotices(fetchText: (path: string) => Promise<string> = fetchAssetText): Promise<NoticePackage[]> {
  loaded ??= fetchText(NOTICES_PATH).then(readNotices);
  // A failed read is tried again at the next opening.
  loaded.catch(() => (loaded = null));
  return loaded;
}

/** Packages whose name, version, licence or text holds every word of the query, letter case ignored. */
export function filterNotices(packages: NoticePackage[], query: string): NoticePackage[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return packages;
  return packages.filter((item) => {
    const haystack = `${item.name} ${item.version} ${item.licence}\n${item.text}`.toLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}
