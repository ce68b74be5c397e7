import { describe, expect, it } from "vitest";
import { hostOf, isSiteLink } from "../ui/helpLinks";
import { leadText } from "./WhatsNewDialog";
import type { Announcement } from "./whatsNewFlow";

const one = [{ id: "a" } as Announcement];

describe("What's new texts", () => {
  it("leads with the first rule that applies", () => {
    const cases: [Parameters<typeof leadText>[0], string][] = [
      [{ mode: "auto", items: one, source: "network", loading: false, fetchedAt: 1 }, "Something changed since you last looked."],
      [{ mode: "auto", items: [...one, ...one], source: "network", loading: false, fetchedAt: 1 }, "2 things changed since you last looked."],
      [{ mode: "manual", items: [], source: "signedOut", loading: false, fetchedAt: null }, "Sign in to see what's new for your account."],
      [
        { mode: "manual", items: one, source: "cache", loading: false, fetchedAt: null },
        "Korvel couldn't reach the service, so this is the list from your last visit. It may be out of date.",
      ],
      [{ mode: "manual", items: [], source: null, loading: false, fetchedAt: null }, "Loading…"],
      [{ mode: "manual", items: [], source: "unavailable", loading: false, fetchedAt: null }, "Couldn't load updates right now. You can keep working; Korvel will try again later."],
      [{ mode: "manual", items: [], source: "network", loading: false, fetchedAt: 1 }, "Nothing new yet. Updates to the app and to your account will appear here."],
      [{ mode: "manual", items: one, source: "network", loading: true, fetchedAt: 1 }, "Recent changes to Korvel and to what your account can do."],
    ];
    for (const [props, text] of cases) expect(leadText(props)).toBe(text);
    const dated = leadText({ mode: "manual", items: one, source: "cache", loading: false, fetchedAt: Date.UTC(2026, 2, 14, 12) });
    expect(dated).toMatch(/^Korvel couldn't reach the service, so this is the list from .*2026.*\. It may be out of date\.$/);
    expect(dated).not.toContain("your last visit");
  });

  it("offers only links to the product's own site", () => {
    const site = "https://korvel.app";
    for (const url of [site, `${site}/`, `${site}/docs/tables-1.2_x~y`, `${site}/docs/`]) expect(isSiteLink(url, site)).toBe(true);
    for (const url of [`${site}//`, `${site}/a//b`, `${site}/a?b`, `${site}:8443/a`, `${site}.evil.com/a`, "http://korvel.app/a", `${site}/${"a".repeat(200 - site.length)}`, null]) {
      expect(isSiteLink(url, site)).toBe(false);
    }
    expect(isSiteLink("https://korvel.app/docs")).toBe(true); // the build's own site_url
    expect(hostOf("https://feedback.korvel.app/board/features")).toBe("feedback.korvel.app");
  });
});
