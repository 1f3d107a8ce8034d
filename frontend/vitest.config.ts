import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  define: {
    __PAGE_CRASH_DSN__: JSON.stringify('http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1'),
    __RELEASE_ENDPOINTS__: JSON.stringify([]),
  },
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'jsdom',
    pool: 'threads',
  },
});
