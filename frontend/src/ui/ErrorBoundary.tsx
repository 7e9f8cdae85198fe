import { Component, type ComponentChildren } from 'preact';

interface State {
  error: string | null;
}

/** Keeps a fault in one screen from leaving a blank window. */
export class ErrorBoundary extends Component<{ children: ComponentChildren }, State> {
  state: State = { error: null };

  componentDidCatch(error: unknown) {
    console.error('[page] render failed:', error);
    this.setState({ error: error instanceof Error ? error.message : String(error) });
  }

  render() {
    if (this.state.error !== null) {
      return (
        <div class="page-fault">
          <p>Ошибка страницы: {this.state.error}</p>
          <button class="btn btn-primary" onClick={() => window.location.reload()}>
            Перезагрузить
          </button>
        </div>
      );
    }
    return this.props.children;
  }
}
