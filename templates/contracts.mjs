// Defaults and contracts of the built-in panels. The generator joins these
// with the panel sources in panels/ into component_templates.json.

const TH = 'object -- accent theme CSS variables, derived from an accent color; frameColor is its top-level register-frame twin';

const react = (w, h, autoH, libs = []) => ({ component: 'React', w, h, autoH, libs });
const custom = (w, h, forwardWheel, extra = {}) => ({ component: 'Custom', w, h, forwardWheel, ...extra });

const INSPECTOR_COLS = [
  { name: 'name', label: 'Name' },
  { name: 'label', label: 'Label' },
  { name: 'type', label: 'Type' },
  { name: 'value', label: 'Value' },
  { name: 'visible', label: 'Visible' },
  { name: 'x', label: 'X' },
  { name: 'y', label: 'Y' },
  { name: 'w', label: 'W' },
  { name: 'h', label: 'H' },
];

export const NOTE =
  'Language-neutral register templates for the built-in panels: a source merges its own keyword values over "data", ' +
  'JSON-encodes the result into the props\' "data" member and registers the template, and each "contract" declares ' +
  'what an SDK sets or sends and what the panel emits.';

// name -> { kind, data, contract fields (data, events, live, updates, plus optional ones) }
export const PANELS = {
  audio: {
    kind: react(260, 120, false),
    data: { channels: 1, sampleRate: 16000 },
    contract: {
      data: { channels: 'number -- interleaved channels in each frame', sampleRate: 'number -- samples per second' },
      events: [], live: [], updates: {},
      binary: 'receives AUDIO (code 2): 16-bit little-endian PCM samples, interleaved by channel, streamed by the owner',
    },
  },
  button: {
    kind: react(200, 84, true),
    data: { _th: {}, text: 'button' },
    contract: {
      data: { text: 'str -- the caption' },
      events: [{}], live: ['text'],
      updates: { data_patch: 'object -- data fields to merge, e.g. {text}' },
    },
  },
  chat: {
    kind: react(320, 400, true),
    data: { _th: {} },
    contract: {
      data: {}, events: [], live: [], updates: {},
      note: 'The shared chat room uses the hub\'s "chat" and "set_name" messages, not per-panel updates; every chat panel shows the same conversation.',
    },
  },
  custom: {
    kind: custom(380, 320, true, {
      props: {
        forwardWheel: 'bool -- forward the mouse wheel to the canvas zoom (default true)',
        h: 'number -- default height',
        html: 'str -- the frame\'s document; a bare fragment is accepted (the client wraps it with its base reset and injects its panel interface unless the document already defines it)',
        permissions: 'str|null -- the frame\'s permission policy',
        themed: 'bool -- follow the canvas theme variables',
        w: 'number -- default width',
      },
    }),
    data: {},
    contract: {
      data: {},
      events: 'free-form -- whatever the document\'s canvas.send posts',
      live: [],
      updates: { data_patch: 'object -- data fields to merge, handed to the document', post: 'any -- an opaque value handed to the document\'s canvas.onPush handlers' },
      binary: 'CUSTOM (code 3) from the owner to the document (canvas.onFrame); INPUT (code 5) from the document to the owner (canvas.send with bytes)',
    },
  },
  download: {
    kind: react(200, 84, true),
    data: { text: 'Download' },
    contract: {
      data: { text: 'str -- the caption' },
      events: [], live: ['text'],
      updates: { data_patch: 'object -- data fields to merge, e.g. {text}' },
      requests: { click: { returns: '{url, filename} -- a /__download__/ URL with a token minted by the owner, and the suggested file name', sends: '{}' } },
    },
  },
  file_browser: {
    kind: react(320, 420, true),
    data: { _th: {} },
    contract: {
      data: {},
      events: [{ event: 'ready|up' }, { event: 'open', name: 'str -- the entry opened' }],
      live: [],
      updates: { post: 'object -- the listing {cwd, atRoot, selected, entries: [{name, dir, size}]}, built by the owner' },
    },
  },
  heatmap: {
    kind: custom(460, 380, true),
    data: {},
    contract: {
      data: {},
      events: [{ event: 'ready' }, { cell: 'list[number] -- [col, row]', event: 'pick', value: 'number -- the cell value in [vmin, vmax]', x: 'number -- data x of the cell centre', y: 'number -- data y of the cell centre' }],
      live: [], updates: {},
      binary: 'receives CUSTOM (code 3): heatmap frames, each replacing the whole array: "KVH1", nx u32, ny u32, vmin f32, vmax f32, extent x0 x1 y0 y1 f32, colour map u8 (0 gray, 1 hot, 2 viridis), smooth u8, 2 bytes padding, then nx*ny unsigned bytes row-major with row 0 at the top; all little-endian',
    },
  },
  histogram: {
    // Draws its figure exactly as the plot panel does.
    kind: { ...react(560, 420, false, ['plotly']), contractH: 360, source: 'plot.jsx' },
    data: {},
    contract: {
      data: { _fig: 'object -- a Plotly figure {data, layout}' },
      events: [], live: [],
      updates: { data_patch: 'object -- typically {_fig}' },
    },
  },
  image: {
    kind: react(420, 320, true),
    data: { _th: {}, fit: 'contain', src: 'data:image/png;base64,' },
    contract: {
      data: { fit: 'str -- CSS object-fit: contain, cover, fill or none', src: 'str -- image URL or data: URL' },
      events: [], live: ['fit', 'src'],
      updates: { data_patch: 'object -- data fields to merge, e.g. {src}' },
    },
  },
  inspector: {
    kind: react(520, 320, false),
    data: { cols: JSON.stringify(INSPECTOR_COLS), detail: '', rows: '[]', source: 'components' },
    contract: {
      data: {
        cols: 'str -- JSON text of the column list [{name, label}]',
        detail: 'str -- detail text of the selected row',
        rows: 'str -- JSON text of the row list, one object per row keyed by column name, plus key',
        source: 'str -- what is listed (components, or a source label)',
      },
      events: [
        { action: 'refresh|trace' },
        { action: 'source', source: 'str' },
        { action: 'detail', key: 'str' },
        { action: 'show_field', field: 'str', key: 'str' },
      ],
      live: ['source'],
      updates: { data_patch: 'object -- data fields to merge, e.g. {rows, detail}' },
    },
  },
  label: {
    kind: react(240, 84, true),
    data: { _th: {}, text: '' },
    contract: {
      data: { text: 'str -- the text shown' },
      events: [], live: ['text'],
      updates: { data_patch: 'object -- data fields to merge', post: 'str -- the new text' },
    },
  },
  live_plot: {
    kind: react(560, 380, false, ['plotly']),
    data: {},
    contract: {
      data: {},
      events: [], live: [],
      updates: {
        plot: 'object -- a whole Plotly figure {data, layout}, replacing the shown one',
        plot_extend: 'object -- {indices, x, y, max}: x[j] and y[j] appended to trace indices[j], keeping at most max points',
      },
    },
  },
  markdown: {
    kind: react(380, 240, true),
    data: { _th: {}, html: '' },
    contract: {
      data: { html: 'str -- rendered HTML (scripts are not run)' },
      events: [], live: [],
      updates: { data_patch: 'object -- data fields to merge, e.g. {html}' },
    },
  },
  model3d: {
    kind: custom(800, 600, true, { keepMounted: true }),
    data: {},
    contract: {
      data: {},
      events: [{ event: 'ready' }, { event: 'pick', id: 'str -- the picked object', layer: 'str -- its layer', point: 'list[number] -- world position of the hit', pos: 'list[number] -- canvas pixel position' }],
      live: [],
      updates: { post: 'object -- JSON controls, see controls' },
      binary: 'receives CUSTOM (code 3): a bare GLB file replacing the layer "model", or a layer frame "KVL1", name length u16, UTF-8 layer name, then a GLB file or a volume "KVV2": nx ny nz u32, spacing x y z f32, origin x y z f32, colour map u8 (0 gray, 1 hot, 2 viridis), 3 bytes padding, nx*ny*nz unsigned bytes with x varying fastest; all little-endian',
      controls: '{cmd: "visible", layer, on} shows or hides a layer; {cmd: "clear", layer or null} removes one layer or all; {cmd: "view", preset (front, back, left, right, top, bottom, iso) or eye and look (optionally up), zoom} points the camera, framed against the scene bounds',
      note: 'The 3D viewer library is loaded from a public content-delivery network at the first render; without network access the panel says so.',
    },
  },
  plot: {
    kind: react(560, 420, false, ['plotly']),
    data: {},
    contract: {
      data: { _fig: 'object -- a Plotly figure {data, layout}' },
      events: [], live: [],
      updates: { data_patch: 'object -- typically {_fig}' },
    },
  },
  slider: {
    kind: react(240, 72, true),
    data: { _th: {}, default: 0, max: 100, min: 0, on_release: false, step: 1, value: 0 },
    contract: {
      data: {
        default: 'number -- value restored by a double click',
        max: 'number', min: 'number',
        on_release: 'bool -- emit only when the thumb is released',
        step: 'number',
        value: 'number',
      },
      events: [{ value: 'number' }],
      live: ['max', 'min', 'step', 'value'],
      updates: { data_patch: 'object -- data fields to merge', post: 'number -- the current value' },
    },
  },
  table: {
    kind: react(520, 360, true),
    data: {
      _th: {},
      cols: ['name', 'score'],
      dists: [null, { bins: [1, 1], max: 9.5, min: 3.25 }],
      numeric: [false, true],
      pageSize: 2000,
      profiles: [{ distinct: 2, nulls: 0 }, { distinct: 2, max: 9.5, mean: 6.375, min: 3.25, nulls: 0 }],
      rows: [['alpha', 3.25], ['beta', 9.5]],
    },
    contract: {
      data: {
        cols: 'list[str] -- column names',
        dists: 'list -- per column null or {bins, min, max}: a small histogram drawn in the header',
        numeric: 'list[bool] -- numeric columns sort as numbers and align right',
        pageSize: 'number -- rows per page',
        profiles: 'list -- per column {distinct, nulls, min, max, mean}, shown as the header tooltip',
        rows: 'list[list] -- the cells, row by row',
        selected: 'list[number] -- selected row indexes',
      },
      events: [{ selected: 'list[number] -- row indexes' }, { edited: 'object -- {row, col, value}' }],
      live: ['selected'],
      updates: { data_patch: 'object -- data fields to merge, e.g. {rows}' },
    },
  },
  text_field: {
    kind: react(240, 80, true),
    data: { _th: {}, multiline: false, placeholder: '', value: '' },
    contract: {
      data: { multiline: 'bool', placeholder: 'str', value: 'str' },
      events: [{ value: 'str -- sent on Enter (Ctrl+Enter when multiline) or when the field loses focus' }],
      live: ['multiline', 'placeholder', 'value'],
      updates: { data_patch: 'object -- data fields to merge', post: 'str -- the new value' },
    },
  },
  toggle: {
    kind: react(260, 84, true),
    data: { _th: {}, options: ['A', 'B'], value: 'A' },
    contract: {
      data: { options: 'list[str]', value: 'str' },
      events: [{ value: 'str' }],
      live: ['options', 'value'],
      updates: { data_patch: 'object -- data fields to merge', post: 'str -- the new value' },
    },
  },
  upload: {
    kind: react(240, 120, true),
    data: { accept: '', multiple: false, text: 'Choose a file', url: '' },
    contract: {
      data: {
        accept: 'str -- file input accept filter',
        multiple: 'bool',
        text: 'str -- the caption',
        url: 'str -- the /__upload__/ target with a token, minted and registered by the owner',
      },
      events: [], live: ['text'],
      updates: { data_patch: 'object -- data fields to merge' },
    },
  },
  video: {
    kind: react(340, 280, true),
    data: {},
    contract: {
      data: {}, events: [], live: [], updates: {},
      binary: 'receives VIDEO (code 1): JPEG frame bytes streamed by the owner, one image per frame',
    },
  },
  webview: {
    kind: react(800, 600, true),
    data: { url: 'https://example.org/' },
    contract: {
      data: { url: 'str -- the page shown in a frame' },
      events: [], live: ['url'],
      updates: { data_patch: 'object -- data fields to merge, e.g. {url}' },
    },
  },
};
