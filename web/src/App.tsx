export function App() {
  return (
    <main className="flex h-screen items-center justify-center bg-white text-neutral-800">
      <h1 className="text-2xl font-semibold">Tarnwick</h1>
    </main>
  );
}
