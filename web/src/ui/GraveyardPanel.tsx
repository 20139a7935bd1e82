import { useApp } from '../session';
import { send } from '../net';
import { noteGraveyardSource } from './graveyardState';
import { localId, panelName } from './names';

export function GraveyardPanel() {
  const g = useApp((s) => s.graveyard);
  const items = Object.values(g).flat();
  return (
    <section className="kv-side" aria-label="Deleted panels">
      <h2>Deleted panels</h2>
      {items.length === 0 && <p className="kv-muted">Nothing deleted.</p>}
      <ul className="kv-grave-list">
        {items.map((it, i) => {
          const id = typeof it.id === 'string' ? it.id : '';
          const name = panelName(it) ?? localId(id);
          return (
            <li key={id || i} className="kv-row kv-gap">
              <span className="kv-grow">{name}</span>
              {typeof it.component === 'string' && <span className="kv-muted kv-small">{it.component}</span>}
              <button className="kv-button kv-small-btn" disabled={!id} onClick={() => { noteGraveyardSource(id); send({ type: 'restore', id }); }}>Restore</button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
