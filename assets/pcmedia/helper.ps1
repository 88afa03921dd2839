# Tillvale Link media helper: prints the Windows media session's state as one compressed JSON
# object per line and takes commands (toggle, play, pause, next, prev, seek <ms>) as input lines.
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding $false
$out = New-Object System.IO.StreamWriter -ArgumentList ([Console]::OpenStandardOutput()), $utf8
$out.AutoFlush = $true
function Say($o) { $out.WriteLine(($o | ConvertTo-Json -Compress -Depth 3)) }

try {
  Add-Type -AssemblyName System.Runtime.WindowsRuntime
  $methods = [System.WindowsRuntimeSystemExtensions].GetMethods()
  $asTaskOp = $methods | Where-Object {
    $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and
    $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' } | Select-Object -First 1
  function Await($op, [Type]$type) {
    $task = $asTaskOp.MakeGenericMethod($type).Invoke($null, @($op))
    if (-not $task.Wait(5000)) { throw 'Windows did not answer' }
    return $task.Result
  }
  $null = [Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager, Windows.Media.Control, ContentType = WindowsRuntime]
  $null = [Windows.Storage.Streams.IRandomAccessStreamWithContentType, Windows.Storage.Streams, ContentType = WindowsRuntime]
  $managerType = [Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager]
  $manager = Await ($managerType::RequestAsync()) $managerType
} catch {
  Say @{ ok = $false; err = 'media sessions unavailable: ' + $_.Exception.Message }
  exit 2
}

$propsType = [Windows.Media.Control.GlobalSystemMediaTransportControlsSessionMediaProperties]
$streamType = [Windows.Storage.Streams.IRandomAccessStreamWithContentType]
$lastKey = $null
$polls = 0
$haveArt = $false

function ReadArt($props) {
  if ($null -eq $props -or $null -eq $props.Thumbnail) { return $null }
  $stream = Await ($props.Thumbnail.OpenReadAsync()) $streamType
  try {
    $size = [int64]$stream.Size
    if ($size -le 0 -or $size -ge 4MB) { return $null }
    $read = [System.IO.WindowsRuntimeStreamExtensions]::AsStreamForRead($stream)
    $mem = New-Object System.IO.MemoryStream
    $read.CopyTo($mem)
    return [Convert]::ToBase64String($mem.ToArray())
  } finally {
    $stream.Dispose()
  }
}

function Poll {
  $session = $manager.GetCurrentSession()
  if ($null -eq $session) {
    Say @{ ok = $true; active = $false }
    return
  }
  $info = $session.GetPlaybackInfo()
  $controls = $info.Controls
  $timeline = $session.GetTimelineProperties()
  $props = $null
  try { $props = Await ($session.TryGetMediaPropertiesAsync()) $propsType } catch { $props = $null }
  $app = [string]$session.SourceAppUserModelId
  $title = ''; $artist = ''; $album = ''
  if ($null -ne $props) {
    $title = [string]$props.Title
    $artist = [string]$props.Artist
    if ($artist -eq '') { $artist = [string]$props.AlbumArtist }
    $album = [string]$props.AlbumTitle
  }
  $key = "$app|$title|$artist|$album"
  if ($key -ne $script:lastKey) {
    $script:lastKey = $key
    $script:polls = 0
    $script:haveArt = $false
  }
  $script:polls++
  $line = [ordered]@{
    ok = $true; active = $true; status = [int]$info.PlaybackStatus; app = $app
    title = $title; artist = $artist; album = $album; key = $key
    pos = [int64]($timeline.Position - $timeline.StartTime).TotalMilliseconds
    dur = [int64]($timeline.EndTime - $timeline.StartTime).TotalMilliseconds
    upd = [int64]$timeline.LastUpdatedTime.ToUnixTimeMilliseconds()
    next = [bool]$controls.IsNextEnabled; prev = [bool]$controls.IsPreviousEnabled
    toggle = [bool]($controls.IsPlayPauseToggleEnabled -or $controls.IsPlayEnabled -or $controls.IsPauseEnabled)
    seek = [bool]$controls.IsPlaybackPositionEnabled
  }
  # Some players hand over the new cover late: read it while there is none (for 8 polls), and
  # once more at the 4th poll.
  if ((-not $script:haveArt -and $script:polls -le 8) -or ($script:haveArt -and $script:polls -eq 4)) {
    $art = $null
    try { $art = ReadArt $props } catch { $art = $null }
    if ($null -ne $art) {
      $line.art = $art
      $script:haveArt = $true
    }
  }
  Say $line
}

function Run([string]$text) {
  $words = $text.Trim() -split '\s+'
  $session = $manager.GetCurrentSession()
  if ($null -eq $session) { return }
  switch ($words[0]) {
    'toggle' { $null = Await ($session.TryTogglePlayPauseAsync()) ([bool]) }
    'play' { $null = Await ($session.TryPlayAsync()) ([bool]) }
    'pause' { $null = Await ($session.TryPauseAsync()) ([bool]) }
    'next' { $null = Await ($session.TrySkipNextAsync()) ([bool]) }
    'prev' { $null = Await ($session.TrySkipPreviousAsync()) ([bool]) }
    'seek' {
      if ($words.Count -lt 2) { return }
      $ms = [int64]0
      if (-not [int64]::TryParse($words[1], [ref]$ms)) { return }
      $start = $session.GetTimelineProperties().StartTime
      $ticks = $start.Ticks + $ms * 10000
      $null = Await ($session.TryChangePlaybackPositionAsync($ticks)) ([bool])
    }
  }
}

# Command lines are read on a thread of their own and handed over through a blocking collection,
# so a poll never waits for input. Reads through [Console]::In take a lock and block the caller
# even through its Async methods, and the console stream's ReadAsync reads synchronously on newer
# .NET: only a thread of its own keeps the polls going while the program sends nothing. The thread
# belongs to a runspace of its own and marks itself background, so it never keeps the process
# alive. The collection is completed at the end of input, or when reading fails (its message is
# kept for the error output).
try {
  $commands = New-Object 'System.Collections.Concurrent.BlockingCollection[string]'
  $inputFault = [hashtable]::Synchronized(@{})
  $reader = [PowerShell]::Create()
  $reader.Runspace = [RunspaceFactory]::CreateRunspace()
  $reader.Runspace.Open()
  $null = $reader.AddScript({
    param($commands, $fault)
    [System.Threading.Thread]::CurrentThread.IsBackground = $true
    try {
      $utf8 = New-Object System.Text.UTF8Encoding $false
      $stdin = New-Object System.IO.StreamReader -ArgumentList ([Console]::OpenStandardInput()), $utf8
      while ($null -ne ($line = $stdin.ReadLine())) { $commands.Add($line) }
    } catch {
      $fault.message = $_.Exception.Message
    } finally {
      $commands.CompleteAdding()
    }
  }).AddArgument($commands).AddArgument($inputFault)
  $null = $reader.BeginInvoke()
} catch {
  [Console]::Error.WriteLine('cannot read commands: ' + $_.Exception.Message)
  exit 1
}

$nextPoll = [DateTime]::UtcNow
while ($true) {
  if ([DateTime]::UtcNow -ge $nextPoll) {
    try { Poll } catch { Say @{ ok = $false; err = $_.Exception.Message } }
    $nextPoll = [DateTime]::UtcNow.AddMilliseconds(1500)
  }
  # Wait up to 100 ms for a command line, less when the next poll is due sooner.
  $wait = [int][Math]::Max(0, [Math]::Min(100, ($nextPoll - [DateTime]::UtcNow).TotalMilliseconds))
  $text = $null
  if ($commands.TryTake([ref]$text, $wait)) {
    try { Run $text } catch { }
    $nextPoll = [DateTime]::UtcNow.AddMilliseconds(300)
  } elseif ($commands.IsCompleted) {
    # Every line was taken and the input is over: the program closed it, or reading failed.
    if ($inputFault.ContainsKey('message')) {
      [Console]::Error.WriteLine('reading commands failed: ' + $inputFault['message'])
      exit 1
    }
    exit 0
  }
}
