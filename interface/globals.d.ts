declare const __KORVEL_CLOUD_SYNC_ENABLED__: boolean;
