declare const __KORVEL_HELP_LINKS__: { feedback_url: string; roadmap_url: string; site_url: string };

interface Window {
  /** Set by index.html's first script: hands over the presses it kept, once. */
  __korvelEarlyInput?: () => ({ welcome: string } | { key: KeyboardEventInit })[];
}
