// The product's outside addresses, fixed at build time from config/help-links.json,
// the same file the host reads.
export const FEEDBACK_URL: string = __KORVEL_HELP_LINKS__.feedback_url;
export const ROADMAP_URL: string = __KORVEL_HELP_LINKS__.roadmap_url;
export const SITE_URL: string = __KORVEL_HELP_LINKS__.site_url;

const SEGMENT = /^[A-Za-z0-9._~-]+$/;

/**
 * A link to further reading on the product's own site: the site's https
 * origin alone, or followed by "/"-separated segments of letters, digits and
 * ".", "_", "~", "-", with at most one trailing "/", in at most 200 characters.
 */
export function isSiteLink(url: string | null | undefined, site: string = SITE_URL): boolean {
  if (!url || !site.startsWith("https://") || !url.startsWith(site)) return false;
  if (url.length === site.length) return true;
  if (url.length > 200) return false;
  const path = url.endsWith("/") ? url.slice(site.length, -1) : url.slice(site.length);
  if (path === "") return true;
  if (!path.startsWith("/")) return false;
  return path.slice(1).split("/").every((segment) => SEGMENT.test(segment));
}

/** The host name of an address, for telling the user where to go by hand. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
