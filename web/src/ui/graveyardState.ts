// Which source the last graveyard or restore went to: an empty
// "graveyard_update" names no source, so it is taken to be that one's.
let lastSid = '';

export function noteGraveyardSource(id: string) {
  const i = id.indexOf(':');
  if (i > 0) lastSid = id.slice(0, i);
}

export const lastGraveyardSource = () => lastSid;
