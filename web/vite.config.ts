import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

const repoRoot = fileURLToPath(new URL("..", import.meta.url));

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // Assets are served from the application's own URL scheme, so every reference stays relative.
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
  },
  // Development builds of the application load the interface from this server instead of the
  // embedded files.
  server: {
    port: 1420,
    strictPort: true,
    fs: { allow: [repoRoot] },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
    environment: "node",
    // Some cases work through megabytes of text: on a loaded machine they outlast the default 5 s
    // without anything being wrong. A case that hangs still fails.
    testTimeout: 30_000,
  },
});
