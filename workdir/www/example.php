<?php
// Example page: how a page drives the programs through internalCall (docs/web-functions.md).
// It points the Recorder's first decoder at a decoder (or the simulator), creates and selects a
// meeting and a race, starts the decoder and the race, and shows the passings and the ranking.
// The Viewer and the Manager show the same page without its decoder part.
// An example only: the operator's pages are not part of the system.

// A call and what it answered, for the list shown at the top of the page.
$calls = [];
function call($name, ...$args) {
  global $calls;
  $answer = internalCall($name, ...$args);
  $calls[] = [$name, $args, $answer];
  return $answer;
}
function h($text) { return htmlspecialchars((string)$text, ENT_QUOTES, 'UTF-8'); }
// A list answer such as getPlateaux: each name followed by "|".
function names($answer) { return array_values(array_filter(explode('|', $answer), 'strlen')); }

$isRecorder = internalCall('getAppName') === 'Recorder';
$decoder = '0';

// Actions come as forms posted to this page (the programs' web server refuses posts from other sites).
if (($_SERVER['REQUEST_METHOD'] ?? '') === 'POST') {
  $p = fn($key) => trim((string)($_POST[$key] ?? ''));
  switch ($p('action')) {
    case 'setDecoder':
      if ($isRecorder) call('setDecoderParams', $decoder, $p('address'), $p('port'), $p('type'), $p('localPort'));
      break;
    case 'newMeeting':
      if (call('newPlateau', $p('name')) === '') call('selectPlateau', $p('name'));
      break;
    case 'selectMeeting':
      call('selectPlateau', $p('name'));
      break;
    case 'newRace':
      if (call('newCourse', $p('name')) === '') call('selectCourse', $p('name'));
      break;
    case 'selectRace':
      call('selectCourse', $p('name'));
      break;
    case 'decoderStart':
    case 'decoderStop':
      if ($isRecorder) call($p('action'), $decoder);
      break;
    case 'raceStart':
    case 'raceStop':
      call($p('action'), 'now');
      break;
  }
}

$about = internalCall('about');
$meeting = internalCall('getPlateau');
$race = internalCall('getActiveCourse');
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Example - <?= h($about) ?></title>
<style>
body { font-family: sans-serif; margin: 1em 2em; }
table { border-collapse: collapse; margin-bottom: 1em; }
td, th { border: 1px solid #999; padding: 2px 6px; font-size: 90%; }
form { margin: 0.3em 0; }
.answer { font-family: monospace; }
</style>
</head>
<body>
<h1 id="about"><?= h($about) ?></h1>
<p>An example page of the project: every value here is the answer of a web function
(docs/web-functions.md) called with <code>internalCall</code>.</p>

<?php if ($calls) { ?>
<h2>Calls made</h2>
<table id="calls">
<tr><th>function</th><th>arguments</th><th>answer ("" is success)</th></tr>
<?php foreach ($calls as [$name, $args, $answer]) { ?>
<tr><td><?= h($name) ?></td><td class="answer"><?= h(json_encode($args)) ?></td>
<td class="answer"><?= h(json_encode($answer, JSON_UNESCAPED_UNICODE)) ?></td></tr>
<?php } ?>
</table>
<?php } ?>

<?php if ($isRecorder) {
  // type|address|port|local port, then for a BeChronized decoder the detection's busy flag and message.
  $params = explode('|', internalCall('getParams', $decoder)) + ['', '', '', ''];
  $status = explode('|', internalCall('getStoredDecoderStatus', $decoder)) + ['', ''];
  $states = ['-1' => 'not connected', '0' => 'connected, stopped', '1' => 'started'];
  $state = internalCall('getDecoderState', $decoder);
?>
<h2>1. Decoder <?= h($decoder) ?></h2>
<p>Points at <span id="decoder"><?= h("$params[0] $params[1]:$params[2]") ?></span>
(local port <?= h($params[3]) ?>), mode <?= h(internalCall('getDecoderMode', $decoder)) ?>,
state <span id="decoderState"><?= h($state) ?></span> (<?= h($states[$state] ?? '?') ?>),
last heard: <?= h($status[0] === '1' ? $status[1] : '-') ?>.</p>
<form method="post">
<input type="hidden" name="action" value="setDecoder">
type <select name="type">
<?php foreach (['G2', 'G3', 'CHRONELEC2009', 'CHRONELECRFID2023'] as $type) { ?>
<option<?= $type === $params[0] ? ' selected' : '' ?>><?= h($type) ?></option>
<?php } ?>
</select>
address <input name="address" value="<?= h($params[1]) ?>" size="15">
port <input name="port" value="<?= h($params[2]) ?>" size="5">
local port <input name="localPort" value="<?= h($params[3]) ?>" size="5">
<button>Set the decoder</button>
</form>
<?php } ?>

<h2><?= $isRecorder ? '2. ' : '' ?>Meeting</h2>
<p>Selected meeting: <span id="meeting"><?= h($meeting === '' ? '(none)' : $meeting) ?></span></p>
<form method="post">
<input type="hidden" name="action" value="newMeeting">
<input name="name" placeholder="new meeting name"> <button>Create and select</button>
</form>
<?php foreach (names(internalCall('getPlateaux')) as $name) { ?>
<form method="post" style="display:inline">
<input type="hidden" name="action" value="selectMeeting"><input type="hidden" name="name" value="<?= h($name) ?>">
<button><?= h($name) ?></button>
</form>
<?php } ?>

<?php if ($meeting !== '') { ?>
<h2><?= $isRecorder ? '3. ' : '' ?>Race of <?= h($meeting) ?></h2>
<p>Selected race: <span id="race"><?= h($race === '' ? '(none)' : $race) ?></span></p>
<form method="post">
<input type="hidden" name="action" value="newRace">
<input name="name" placeholder="new race name"> <button>Create and select</button>
</form>
<?php foreach (names(internalCall('getCourses', $meeting)) as $name) { ?>
<form method="post" style="display:inline">
<input type="hidden" name="action" value="selectRace"><input type="hidden" name="name" value="<?= h($name) ?>">
<button><?= h($name) ?></button>
</form>
<?php } ?>
<?php } ?>

<?php if ($race !== '') {
  $started = internalCall('getRaceState');
?>
<h2><?= $isRecorder ? '4. ' : '' ?>Run the race</h2>
<p>Race started: <span id="raceState"><?= h($started) ?></span> (1 yes, 0 no),
race time <?= h(internalCall('getRaceTime')) ?>.</p>
<?php foreach (($isRecorder ? ['decoderStart' => 'Start the decoder', 'decoderStop' => 'Stop the decoder'] : []) +
               ['raceStart' => 'Start the race now', 'raceStop' => 'Stop the race now'] as $action => $label) { ?>
<form method="post" style="display:inline">
<input type="hidden" name="action" value="<?= h($action) ?>"><button><?= h($label) ?></button>
</form>
<?php } ?>
<p>Passings land in data/<?= h($meeting) ?>/<?= h($race) ?>/data.csv under the program's root directory.
<a href="example.php">Refresh</a> to see new ones.</p>

<h3>Last passings</h3>
<table id="passings">
<tr><th>kind</th><th>time from start</th><th>transponder or event</th><th>team</th><th>lap</th>
<th>status (0 counts, -3 race not started, -4 too soon after the start)</th></tr>
<?php
  // The first line is "timeGen|..."; then one row of 20 cells each followed by "|".
  $rows = array_slice(explode("\r\n", internalCall('getPassages', '20')), 1);
  foreach (array_reverse($rows) as $row) {
    $c = explode('|', $row);
    if (count($c) < 20) continue;
?>
<tr><td><?= h($c[0]) ?></td><td><?= h($c[3]) ?></td><td><?= h($c[4]) ?></td>
<td><?= h($c[8] === '0' ? $c[9] : "$c[8] $c[9]") ?></td><td><?= h($c[11]) ?></td><td><?= h($c[14]) ?></td></tr>
<?php } ?>
</table>

<h3>Ranking by laps</h3>
<table id="ranking">
<tr><th>rank</th><th>laps</th><th>team</th><th>transponders</th><th>last lap</th><th>best lap</th><th>gap to leader</th></tr>
<?php
  // The generation time and "|", then 12 cells for each team, each followed by "|".
  $cells = explode('|', internalCall('getClassement'));
  for ($i = 1; $i + 12 <= count($cells); $i += 12) {
    $c = array_slice($cells, $i, 12);
?>
<tr><td><?= h($c[0]) ?></td><td><?= h($c[2]) ?></td><td><?= h(trim("$c[3] $c[4]")) ?></td><td><?= h($c[6]) ?></td>
<td><?= h($c[7]) ?></td><td><?= h($c[8]) ?></td><td><?= h($c[10]) ?></td></tr>
<?php } ?>
</table>
<?php } ?>
<script>
// Reloading the page must not post its last form again.
if (history.replaceState) history.replaceState(null, '', location.pathname);
</script>
</body>
</html>
