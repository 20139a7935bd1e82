import { Component, type ReactNode } from 'react';

interface Props {
  onError(message: string): void;
  resetKey: unknown;
  children: ReactNode;
}

export class ErrorBoundary extends Component<Props, { error: string | null; key: unknown }> {
  state = { error: null as string | null, key: this.props.resetKey };

  static getDerivedStateFromError(e: unknown) {
    return { error: e instanceof Error ? e.message || String(e) : String(e) };
  }

  static getDerivedStateFromProps(p: Props, s: { error: string | null; key: unknown }) {
    // New code or data from the owner gets a fresh try.
    return p.resetKey !== s.key ? { error: null, key: p.resetKey } : null;
  }

  componentDidCatch(e: unknown) {
    this.props.onError(e instanceof Error ? e.message || String(e) : String(e));
  }

  render() {
    if (this.state.error !== null) return <PanelError message={this.state.error} />;
    return this.props.children;
  }
}

export function PanelError({ message }: { message: string }) {
  return (
    <div className="kv-panel-error" role="alert">
      <strong>This panel failed</strong>
      <pre>{message}</pre>
    </div>
  );
}

/**
 * Keeps the canvas alive when a panel fails while it is being taken down
 * (its own boundary is gone by then): the panels are rendered afresh.
 */
export class PanelsGuard extends Component<{ children: ReactNode }, { generation: number }> {
  state = { generation: 0 };

  static getDerivedStateFromError() {
    return null;
  }

  componentDidCatch(e: unknown) {
    console.error('a panel failed while closing', e);
    this.setState((s) => ({ generation: s.generation + 1 }));
  }

  render() {
    return <div className="kv-panels" key={this.state.generation}>{this.props.children}</div>;
  }
}
