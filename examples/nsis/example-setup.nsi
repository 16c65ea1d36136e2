; An installer that asks portcheck whether the ports of its service are free
; before it installs anything. Copy it, set the defines below (or pass them
; to makensis with -D), and put your service's files where the marker file
; is written.
;
;   makensis -DPORTCHECK_EXE=path/to/portcheck.exe example-setup.nsi
;
; Command line of the installer it builds:
;   example-setup.exe [/S] [/LOG=file] [/D=install folder]
; /S runs it silently: then no message box is shown, each message goes to
; the /LOG file (when given) and the outcome is the exit status (the error
; levels below).

Unicode true
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh

; --- The instance settings this installer is built with --------------------
; CheckSettings below checks them before portcheck runs: portcheck reads
; its numbers like atoi and cannot refuse a mistyped one.
!ifndef ZEL_PORT
  !define ZEL_PORT 8000        ; base port of the service's own protocol (zel+)
!endif
!ifndef HTTP_PORT
  !define HTTP_PORT 8080
!endif
!ifndef HTTPS_PORT
  !define HTTPS_PORT 8443
!endif
!ifndef INSTANCES
  !define INSTANCES 4          ; instances side by side: each block is this long
!endif
; The executable file names that may hold those ports already (an older
; instance of the service, say), as portcheck takes them: space-separated,
; names with a blank in double quotes, letter case counts.
!ifndef ALLOWED_PROGRAMS
  !define ALLOWED_PROGRAMS myservice.exe
!endif
!ifndef PORTCHECK_EXE
  !define PORTCHECK_EXE portcheck.exe
!endif
!ifndef OUTFILE
  !define OUTFILE example-setup.exe
!endif
; portcheck answers 65535 when it could not read the port table this time;
; wait a second and ask again, this many times, before giving up.
!define PORTCHECK_RETRIES 3

; --- This installer's exit status (error level) ------------------------------
; 0 installed; 1 and 2 are NSIS's own (cancelled by the user, aborted).
!define EXIT_WRONG_SETTINGS 3   ; a setting is not valid, or two port blocks overlap
!define EXIT_PORT_HELD 4        ; another program holds a port of a block
!define EXIT_TABLE_UNREADABLE 5 ; portcheck could not read the port table
!define EXIT_SETUP_FAULT 6      ; portcheck could not run or refused its command line

Name "Example Service"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Example Service"
RequestExecutionLevel admin
ShowInstDetails show

Page directory
Page instfiles

Var LogFile
Var Answer
Var Output
Var Tries
; The settings as checked numbers, and the blocks they make, for the messages.
Var ZelPort
Var HttpPort
Var HttpsPort
Var Instances
Var ZelBlock
Var HttpBlock
Var HttpsBlock

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LOG=" $LogFile
  ${If} ${Errors}
    StrCpy $LogFile ""
  ${EndIf}
FunctionEnd

; Shows the message on the stack in the details list and appends it to the
; /LOG file.
Function Say
  Exch $0
  Push $1
  DetailPrint $0
  ${If} $LogFile != ""
    FileOpen $1 $LogFile a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWrite $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro Say message
  Push `${message}`
  Call Say
!macroend

; Says why the installation stops, ends it with the given exit status.
!macro Stop exitStatus message
  !insertmacro Say `${message}`
  MessageBox MB_OK|MB_ICONSTOP `${message}` /SD IDOK
  SetErrorLevel ${exitStatus}
  Abort
!macroend

; The first line of portcheck's output in $Output, without line end or the
; tab a failure line starts with, into $0.
Function FirstLineOfOutput
  Push $1
  Push $2
  StrCpy $0 $Output
  StrCpy $1 $0 1
  ${If} $1 == "$\t"
    StrCpy $0 $0 "" 1
  ${EndIf}
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
    ${OrIf} $2 == "$\r"
    ${OrIf} $2 == "$\n"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 $0 $1
  Pop $2
  Pop $1
FunctionEnd

; portcheck reads its numbers as C's atoi does and refuses no argument for
; what it says: "four" instances would be 0, a block of no ports, and it
; would answer 0 (free) having checked nothing. So each setting is checked
; here first.
;
; $0: a setting's text. Into $0 the whole number it writes (digits only,
; leading zeros allowed), without its leading zeros; "" when it is not one,
; or has more than nine digits (beyond NSIS's 32-bit numbers, and far above
; any valid setting).
Function WholeNumber
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 0    ; characters read
  StrCpy $3 ""   ; the digits after the leading zeros
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
      ${Break}
    ${EndIf}
    ; NSIS reads every character but a digit as the number 0.
    IntOp $4 $2 + 0
    ${If} $4 != $2
      StrCpy $3 "not a number"
      ${Break}
    ${EndIf}
    ${If} $3 != ""
    ${OrIf} $2 != "0"
      StrCpy $3 "$3$2"
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrLen $4 $3
  ${If} $1 == 0
  ${OrIf} $3 == "not a number"
  ${OrIf} $4 > 9
    StrCpy $0 ""
  ${ElseIf} $3 == ""
    StrCpy $0 0
  ${Else}
    StrCpy $0 $3
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Reads the setting `name`, whose text is `text`, into `var` as a whole
; number from `least` to `most`; stops the install naming the setting when
; it is not one.
!macro ReadSetting var name text least most rule
  StrCpy $0 `${text}`
  Call WholeNumber
  ${If} $0 == ""
  ${OrIf} $0 < ${least}
  ${OrIf} $0 > ${most}
    !insertmacro Stop ${EXIT_WRONG_SETTINGS} "The setting ${name} is '${text}': it must be ${rule}. This installer was built with wrong settings."
  ${EndIf}
  StrCpy ${var} $0
!macroend

; The last port of the block starting at `base`, which must not pass 65535,
; and the block's name into `block`.
!macro MakeBlock block kind base setting
  IntOp $0 ${base} + $Instances
  IntOp $0 $0 - 1
  ${If} $0 > 65535
    !insertmacro Stop ${EXIT_WRONG_SETTINGS} "The setting INSTANCES is '$Instances': the ${kind} ports from ${setting} ${base} would end at $0, past 65535. This installer was built with wrong settings."
  ${EndIf}
  StrCpy ${block} "${kind} ports ${base}-$0"
!macroend

; Stops the install unless the settings are whole numbers in range and at
; least one program is allowed.
Function CheckSettings
  !insertmacro ReadSetting $ZelPort ZEL_PORT "${ZEL_PORT}" 1 65535 "a whole number from 1 to 65535"
  !insertmacro ReadSetting $HttpPort HTTP_PORT "${HTTP_PORT}" 1 65535 "a whole number from 1 to 65535"
  !insertmacro ReadSetting $HttpsPort HTTPS_PORT "${HTTPS_PORT}" 1 65535 "a whole number from 1 to 65535"
  !insertmacro ReadSetting $Instances INSTANCES "${INSTANCES}" 1 65535 "a whole number, 1 or more"
  !insertmacro MakeBlock $ZelBlock zel+ $ZelPort ZEL_PORT
  !insertmacro MakeBlock $HttpBlock HTTP $HttpPort HTTP_PORT
  !insertmacro MakeBlock $HttpsBlock HTTPS $HttpsPort HTTPS_PORT
  ; At least one name: some character that is neither a blank nor a quote.
  StrCpy $0 `${ALLOWED_PROGRAMS}`
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
      !insertmacro Stop ${EXIT_WRONG_SETTINGS} "The setting ALLOWED_PROGRAMS is empty: it must name at least one program (the service's own executable). This installer was built with wrong settings."
    ${EndIf}
    ${If} $2 != " "
    ${AndIf} $2 != "$\t"
    ${AndIf} $2 != '"'
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd

; What a refusal (10, 20, 30) means to the person at the machine, after
; portcheck's first line in $0, into $0. The line names the program, says
; <unknown>, or (Windows keeping the port) names no program at all.
Function ExplainRefusal
  Push $1
  Push $2
  Push $3
  StrCpy $1 0
  StrCpy $3 "system"
  ${Do}
    StrCpy $2 $0 "" $1
    ${If} $2 == ""
      ${Break}
    ${EndIf}
    StrCpy $2 $0 34 $1
    ${If} $2 == "blocked by application <unknown>. "
      StrCpy $3 "unknown"
      ${Break}
    ${EndIf}
    StrCpy $2 $0 24 $1
    ${If} $2 == "blocked by application '"
      StrCpy $3 "program"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  ${If} $3 == "program"
    StrCpy $0 "$0$\r$\nStop or reconfigure that program, or install with other ports."
  ${ElseIf} $3 == "unknown"
    StrCpy $0 "$0$\r$\nNo program could be named: most often a connection that is closing, which Windows releases by itself within minutes. Wait a minute and run this installer again. If the port stays taken, another program's socket holds it: an administrator can find that program with netstat -anoq."
  ${Else}
    StrCpy $0 "$0$\r$\nWindows lets no program bind that port: most often it lies in an excluded port range, else a security product's rule denies it. Install with ports outside the ranges that this command lists, in a command prompt: netsh int ipv4 show excludedportrange protocol=tcp"
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Section "-Check ports"
  ; portcheck.exe goes to a temporary folder NSIS deletes when it ends.
  Call CheckSettings
  InitPluginsDir
  File "/oname=$PLUGINSDIR\portcheck.exe" "${PORTCHECK_EXE}"

  StrCpy $Tries 1
  ${Do}
    !insertmacro Say "Checking $ZelBlock, $HttpBlock, $HttpsBlock (try $Tries)"
    nsExec::ExecToStack '"$PLUGINSDIR\portcheck.exe" $ZelPort $HttpPort $HttpsPort $Instances ${ALLOWED_PROGRAMS}'
    Pop $Answer   ; the exit status, or "error" when it could not be started
    Pop $Output   ; what it printed
    ${If} $Answer != 65535
    ${OrIf} $Tries > ${PORTCHECK_RETRIES}
      ${Break}
    ${EndIf}
    Call FirstLineOfOutput
    !insertmacro Say "portcheck: $0; trying again in a second"
    Sleep 1000
    IntOp $Tries $Tries + 1
  ${Loop}

  ; String comparisons throughout: "error" must never read as 0.
  Call FirstLineOfOutput
  ${Select} $Answer
    ${Case} 0
      !insertmacro Say "The ports are free."
    ${Case} 1
      !insertmacro Stop ${EXIT_WRONG_SETTINGS} "The $ZelBlock overlap the $HttpBlock. This installer was built with wrong settings."
    ${Case} 2
      !insertmacro Stop ${EXIT_WRONG_SETTINGS} "The $ZelBlock overlap the $HttpsBlock. This installer was built with wrong settings."
    ${Case} 3
      !insertmacro Stop ${EXIT_WRONG_SETTINGS} "The $HttpBlock overlap the $HttpsBlock. This installer was built with wrong settings."
    ${Case3} 10 20 30
      Call ExplainRefusal
      !insertmacro Stop ${EXIT_PORT_HELD} "$0"
    ${Case} 65535
      !insertmacro Stop ${EXIT_TABLE_UNREADABLE} "The ports could not be checked ($0). Try again later."
    ${Case} -1
      ; portcheck's usage answer: the command line this installer built is wrong.
      !insertmacro Stop ${EXIT_SETUP_FAULT} "Setup fault: portcheck refused its command line (no allowed program?)."
    ${Case} error
      !insertmacro Stop ${EXIT_SETUP_FAULT} "Setup fault: portcheck.exe could not be started."
    ${CaseElse}
      !insertmacro Stop ${EXIT_SETUP_FAULT} "Setup fault: portcheck answered '$Answer'."
  ${EndSelect}
SectionEnd

Section "Example Service"
  ; Your service's files go here; the example writes a marker file.
  SetOutPath $INSTDIR
  FileOpen $0 "$INSTDIR\installed.txt" w
  FileWrite $0 "$ZelBlock, $HttpBlock, $HttpsBlock: free$\r$\n"
  FileClose $0
  !insertmacro Say "Installed in $INSTDIR."
SectionEnd
