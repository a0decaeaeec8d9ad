// One figure of the dashboard with its label.
export function Card({ label, value }: { label: string; value: string | number }) {
  return (
    <div class="card" role="group" aria-label={label}>
      <div class="value">{value}</div>
      <div class="label">{label}</div>
    </div>
  );
}
