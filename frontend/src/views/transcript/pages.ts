// A long transcript a page at a time: the pages around the rows in view are fetched from the
// core and the others let go, so the page's memory does not grow with the transcript.
export const PAGE_SIZE = 100;
export const KEPT_PAGES = 8;

export class PagedMessages<T> {
  private readonly pages = new Map<number, T[]>();
  private readonly asked = new Set<number>();
  private disposed = false;
  // The pages around the rows in view, as last shown.
  private lo = 0;
  private hi = 0;

  constructor(
    readonly total: number,
    private readonly fetch: (offset: number, limit: number) => Promise<T[]>,
    private readonly changed: () => void,
    private readonly failed: (e: unknown) => void,
  ) {}

  at(index: number): T | undefined {
    return this.pages.get(Math.floor(index / PAGE_SIZE))?.[index % PAGE_SIZE];
  }

  // Rows first..last are in view: their pages and one on either side are asked for, pages
  // further away are let go beyond KEPT_PAGES.
  show(first: number, last: number): void {
    if (this.disposed || this.total === 0) return;
    this.lo = Math.max(0, Math.floor(first / PAGE_SIZE) - 1);
    this.hi = Math.min(Math.floor((this.total - 1) / PAGE_SIZE), Math.floor(last / PAGE_SIZE) + 1);
    for (let p = this.lo; p <= this.hi; p++) if (!this.pages.has(p) && !this.asked.has(p)) void this.load(p);
    this.letGoFar();
  }

  // Answers still on their way are dropped.
  dispose(): void {
    this.disposed = true;
    this.pages.clear();
    this.asked.clear();
  }

  private async load(page: number): Promise<void> {
    this.asked.add(page);
    try {
      const list = await this.fetch(page * PAGE_SIZE, PAGE_SIZE);
      if (!this.asked.delete(page) || this.disposed) return;
      this.pages.set(page, list);
      this.letGoFar();
      this.changed();
    } catch (e) {
      if (!this.asked.delete(page) || this.disposed) return;
      this.failed(e);
    }
  }

  private letGoFar(): void {
    const distance = (p: number) => (p < this.lo ? this.lo - p : p > this.hi ? p - this.hi : 0);
    const far = [...this.pages.keys()].filter((p) => distance(p) > 0).sort((a, b) => distance(b) - distance(a));
    for (const p of far) {
      if (this.pages.size <= KEPT_PAGES) break;
      this.pages.delete(p);
    }
  }
}
