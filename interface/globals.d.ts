declare const __KORVEL_CLOUD_SYNC_ENABLED__: boolean;
declare const __KORVEL_HELP_LINKS__: { feedback_url: string; roadmap_url: string; site_url: string };
