/// <reference types="vite/client" />

// Build-time constants from app.config.json (see build/page-config.ts).
declare const __PAGE_CRASH_DSN__: string;
declare const __RELEASE_ENDPOINTS__: string[];
