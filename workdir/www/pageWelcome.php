<?php
// Welcome page of the timing programs: the program's name and version, and the meetings.
$about = internalCall('about');
$meetings = internalCall('getPlateaux');
?>
<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<title><?php echo htmlspecialchars(internalCall('getAppName')); ?></title>
</head>
<body>
<h1 id="about"><?php echo htmlspecialchars($about); ?></h1>
<h2>Plateaux</h2>
<?php if ($meetings === 'error') { ?>
<p id="meetings">Liste des plateaux indisponible.</p>
<?php } else { ?>
<ul id="meetings">
<?php foreach (explode('|', $meetings) as $meeting) if ($meeting !== '') { ?>
<li><?php echo htmlspecialchars($meeting); ?></li>
<?php } ?>
</ul>
<?php } ?>
</body>
</html>
