#include "line/web/site_files.h"

namespace line::web {

const char kSiteScript[] = R"JS('use strict';
const form = document.getElementById('token-form');
if (form) {
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const token = document.getElementById('token').value;
    document.cookie = 'sw40913_token=' + encodeURIComponent(token) + '; path=/; SameSite=Strict' +
        (location.protocol === 'https:' ? '; Secure' : '');
    location.reload();
  });
}
function text(value) { return value === null || value === undefined ? '' : String(value); }
function cell(row, value) { const td = row.insertCell(); td.textContent = text(value); return td; }
function fill(id, items, columns) {
  const body = document.getElementById(id);
  const rows = document.createDocumentFragment();
  for (const item of items) {
    const row = document.createElement('tr');
    columns(item, row);
    rows.append(row);
  }
  body.replaceChildren(rows);
}
function firmware(station) {
  if (station.project === null) return 'image';
  return 'project ' + station.project + ' version ' + station.projectVersion +
      (station.releaseRefused ? '; refused ' + station.releaseRefused : '');
}
// The note after a table that leaves rows out, as the page writes it.
function more(id, count) {
  let note = document.getElementById(id + '-more');
  if (!count) {
    if (note) note.remove();
    return;
  }
  if (!note) {
    note = document.createElement('p');
    note.className = 'more';
    note.id = id + '-more';
    document.getElementById(id).closest('table').after(note);
  }
  note.textContent = 'and ' + count + ' more not shown';
}
function showLine(line) {
  fill('stations', line.stations, (s, row) => {
    cell(row, s.station);
    cell(row, s.state).className = 'state ' + s.state.replace(/ /g, '-');
    cell(row, firmware(s));
    for (const key of ['passed', 'failed', 'startedAt', 'heartbeatAt']) cell(row, s[key]);
  });
  fill('adapters', line.adapters, (a, row) => {
    for (const key of ['station', 'port', 'usbSerial', 'stage']) cell(row, a[key]);
    const td = row.insertCell();
    const bar = document.createElement('progress');
    bar.max = 100;
    if (a.percent !== null) bar.value = a.percent;
    td.append(bar, ' ' + (a.percent === null ? '' : a.percent + ' %'));
  });
  more('stations', line.moreStations);
  more('adapters', line.moreAdapters);
  fill('recent', line.recent, (r, row) => {
    row.className = r.passed ? 'passed' : 'failed';
    for (const key of ['time', 'station', 'port', 'usbSerial', 'mac', 'result']) cell(row, r[key]);
  });
}
if (document.getElementById('line')) {
  const events = new EventSource('/api/events');
  events.addEventListener('line', (event) => showLine(JSON.parse(event.data)));
}
)JS";

// The `.state` classes come from the script, which turns spaces into hyphens: "not responding"
// matches `.state.not-responding`. `tr.failed` outranks `.failed`, so only a failed row's last
// cell, its result, turns red.
const char kSiteStyle[] = R"CSS(body { font: 14px sans-serif; margin: 0; }
nav { background: #263238; padding: 8px 16px; }
nav a { color: #eceff1; margin-right: 16px; text-decoration: none; }
nav a[aria-current] { font-weight: bold; text-decoration: underline; }
main { padding: 8px 16px; }
table { border-collapse: collapse; margin-bottom: 16px; }
th, td { border-bottom: 1px solid #ccc; padding: 3px 8px; text-align: left; }
.passed { color: #2e7d32; } .failed { color: #c62828; }
tr.passed, tr.failed { color: inherit; }
tr.failed td:last-child { color: #c62828; }
.state.running { color: #2e7d32; } .state.not-responding { color: #c62828; font-weight: bold; }
.state.stopped { color: #777; }
svg { max-width: 960px; display: block; margin-bottom: 8px; }
)CSS";

}  // namespace line::web
