'''A stand-in for the desktop's disk service (UDisks2) on a private bus made
by a test: one card reader, a drive whose medium is removable, with a card
in it whose block device is the image file given. OpenDevice opens the image
as the service would open the device (the test user may not), Eject and
PowerOff are only recorded (dbusmock's call log).

Parameters: image (the card's image file); inserted (default true: the card
is in from the start); refuse (default false: OpenDevice answers as when the
user does not give the administrator's password). The methods InsertCard and RemoveCard of
org.freedesktop.UDisks2.Mock put the card in and take it out, with the
ObjectManager's InterfacesAdded and InterfacesRemoved.
'''

import dbus

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CARD_MOCK_IFACE = 'org.freedesktop.UDisks2.Mock'
DRIVE = MAIN_OBJ + '/drives/Card_Reader_0001'
BLOCK = MAIN_OBJ + '/block_devices/sdx'


def load(mock, parameters):
    mock.card_image = str(parameters['image'])
    mock.card_refuse = bool(parameters.get('refuse', False))
    mock.AddProperties(MAIN_IFACE, {'Version': '2.9.4'})
    if parameters.get('inserted', True):
        add_card(mock)


def add_card(mock):
    device = dbus.ByteArray(mock.card_image.encode() + b'\0')
    mock.AddObject(DRIVE, 'org.freedesktop.UDisks2.Drive', {
        'Removable': True,
        'MediaRemovable': True,
        'MediaAvailable': True,
        'Ejectable': True,
        'CanPowerOff': True,
        'Vendor': 'Generic',
        'Model': 'Card Reader',
    }, [
        ('Eject', 'a{sv}', '', ''),
        ('PowerOff', 'a{sv}', '', ''),
    ])
    open_code = ('import os\n'
                 f'fd = os.open({mock.card_image!r}, os.O_RDWR if args[0] == "rw" else os.O_RDONLY)\n'
                 'ret = dbus.types.UnixFd(fd)\n'
                 'os.close(fd)\n')
    if mock.card_refuse:
        open_code = ('raise dbus.exceptions.DBusException("Not authorized to perform operation", '
                     'name="org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")')
    mock.AddObject(BLOCK, 'org.freedesktop.UDisks2.Block', {
        'Device': device,
        'PreferredDevice': device,
        'Size': dbus.UInt64(0),
        'Drive': dbus.ObjectPath(DRIVE),
        'HintSystem': False,
        'ReadOnly': False,
    }, [
        ('OpenDevice', 'sa{sv}', 'h', open_code),
    ])


@dbus.service.method(CARD_MOCK_IFACE, in_signature='', out_signature='')
def InsertCard(self):
    add_card(self)
    self.object_manager_emit_added(DRIVE)
    self.object_manager_emit_added(BLOCK)


@dbus.service.method(CARD_MOCK_IFACE, in_signature='', out_signature='')
def RemoveCard(self):
    self.object_manager_emit_removed(BLOCK)
    self.object_manager_emit_removed(DRIVE)
    self.RemoveObject(BLOCK)
    self.RemoveObject(DRIVE)
