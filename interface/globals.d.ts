declare const __KORVEL_HELP_LINKS__: { feedback_url: string; roadmap_url: string; site_url: string };
