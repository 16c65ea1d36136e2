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
!define EXIT_PORTS_OVERLAP 3    ; two port blocks of the settings overlap
!define EXIT_PORT_HELD 4        ; another program holds a port of a block
!define EXIT_TABLE_UNREADABLE 5 ; portcheck could not read the port table
!define EXIT_SETUP_FAULT 6      ; portcheck could not run or refused its command line

; Last port of each block, for the messages.
!define /math ZEL_END ${ZEL_PORT} + ${INSTANCES}
!define /redef /math ZEL_END ${ZEL_END} - 1
!define /math HTTP_END ${HTTP_PORT} + ${INSTANCES}
!define /redef /math HTTP_END ${HTTP_END} - 1
!define /math HTTPS_END ${HTTPS_PORT} + ${INSTANCES}
!define /redef /math HTTPS_END ${HTTPS_END} - 1
!define ZEL_BLOCK "zel+ ports ${ZEL_PORT}-${ZEL_END}"
!define HTTP_BLOCK "HTTP ports ${HTTP_PORT}-${HTTP_END}"
!define HTTPS_BLOCK "HTTPS ports ${HTTPS_PORT}-${HTTPS_END}"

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

Section "-Check ports"
  ; portcheck.exe goes to a temporary folder NSIS deletes when it ends.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\portcheck.exe" "${PORTCHECK_EXE}"

  StrCpy $Tries 1
  ${Do}
    !insertmacro Say "Checking ${ZEL_BLOCK}, ${HTTP_BLOCK}, ${HTTPS_BLOCK} (try $Tries)"
    nsExec::ExecToStack '"$PLUGINSDIR\portcheck.exe" ${ZEL_PORT} ${HTTP_PORT} ${HTTPS_PORT} ${INSTANCES} ${ALLOWED_PROGRAMS}'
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
      !insertmacro Stop ${EXIT_PORTS_OVERLAP} "The ${ZEL_BLOCK} overlap the ${HTTP_BLOCK}. This installer was built with wrong settings."
    ${Case} 2
      !insertmacro Stop ${EXIT_PORTS_OVERLAP} "The ${ZEL_BLOCK} overlap the ${HTTPS_BLOCK}. This installer was built with wrong settings."
    ${Case} 3
      !insertmacro Stop ${EXIT_PORTS_OVERLAP} "The ${HTTP_BLOCK} overlap the ${HTTPS_BLOCK}. This installer was built with wrong settings."
    ${Case3} 10 20 30
      !insertmacro Stop ${EXIT_PORT_HELD} "$0$\r$\nEnd that program or install with other ports."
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
  FileWrite $0 "${ZEL_BLOCK}, ${HTTP_BLOCK}, ${HTTPS_BLOCK}: free$\r$\n"
  FileClose $0
  !insertmacro Say "Installed in $INSTDIR."
SectionEnd
