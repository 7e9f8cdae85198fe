export function Panel() {
  return <div class="panel">Записать</div>;
}
